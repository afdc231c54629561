// The pure parts of the chat scheduler family: the desktop sink's batching and event shapes, the
// agent status event, and the session reservation and submit bookkeeping of a scheduler without
// workers.
#include "gui/chat/scheduler/chat_scheduler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "gui/chat/scheduler/agent_status_event.h"
#include "gui/chat/scheduler/desktop_chat_sink.h"
#include "infra/chat/store/turn_checkpoints.h"
#include "infra/i18n/message_keys.h"

namespace lorvex::gui {

// The scheduler's private state as its own tests set it up and look at it: entries no command
// makes by itself (a job queued without its checkpoint, a parked session, a session entry
// naming a request) and the maps' contents.
struct ChatSchedulerTestPeer {
  static bool has_flag(const ChatScheduler& s, std::string_view request_id) {
    std::lock_guard lock(s.state_mutex_);
    return s.cancel_map_.contains(request_id);
  }
  static bool no_flags(const ChatScheduler& s) {
    std::lock_guard lock(s.state_mutex_);
    return s.cancel_map_.empty();
  }
  static bool queue_empty(const ChatScheduler& s) {
    std::lock_guard lock(s.state_mutex_);
    return s.queue_.empty();
  }
  static void set_session_entry(ChatScheduler& s, std::string session_id, std::string request) {
    std::lock_guard lock(s.state_mutex_);
    s.active_sessions_[std::move(session_id)] = std::move(request);
  }
  static std::string session_entry(const ChatScheduler& s, std::string_view session_id) {
    std::lock_guard lock(s.state_mutex_);
    return s.active_sessions_.find(session_id)->second;
  }
  static void enqueue(ChatScheduler& s, const ChatJob& job) {
    std::lock_guard lock(s.state_mutex_);
    s.queue_.push_back(job);
    s.cancel_map_[job.request_id] = job.cancel;
  }
  static void park(ChatScheduler& s, const std::string& session_id, const std::string& request_id,
                   CancelFlag flag) {
    std::lock_guard lock(s.state_mutex_);
    s.parked_sessions_[session_id] = request_id;
    s.active_sessions_[session_id] = request_id;
    s.cancel_map_[request_id] = std::move(flag);
  }
  static bool parked(const ChatScheduler& s, std::string_view session_id) {
    std::lock_guard lock(s.state_mutex_);
    return s.parked_sessions_.contains(session_id);
  }
  static bool stopping(const ChatScheduler& s) { return s.stop_flag_->load(); }
};

namespace {

using nlohmann::json;

class ChatJobsRecordingSink final : public AppEventSink {
 public:
  void emit(std::string_view name, json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::vector<std::pair<std::string, json>> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
};

struct SinkHarness {
  std::shared_ptr<EventSinkSlot> slot = std::make_shared<EventSinkSlot>();
  std::shared_ptr<ChatJobsRecordingSink> recorded = std::make_shared<ChatJobsRecordingSink>();
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset{0};
  DesktopChatSink sink;
  SinkHarness() : sink("req-1", "sess-1", slot, [this] { return t0 + offset; }) {
    slot->install(recorded);
  }
};

TEST(DesktopChatSink, DeltasAreBatchedPer33MsAndNumberedAcrossBothKinds) {
  {
    SinkHarness h;
    h.sink.emit_chat_token("a");  // first: at once, seq 1
    h.offset = std::chrono::milliseconds(10);
    h.sink.emit_chat_token("b");  // buffered
    h.offset = std::chrono::milliseconds(40);
    h.sink.emit_chat_token("c");  // with b, seq 2
    auto e = h.recorded->snapshot();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].second["seq"], 1);
    EXPECT_EQ(e[0].second["text"], "a");
    EXPECT_EQ(e[1].second["seq"], 2);
    EXPECT_EQ(e[1].second["text"], "bc");
    EXPECT_EQ(e[1].second["requestId"], "req-1");
    EXPECT_EQ(e[1].second["sessionId"], "sess-1");
  }
  {
    // Reasoning A, answer B within a millisecond: thinking seq 1, token seq 2.
    SinkHarness h;
    h.sink.emit_chat_thinking("A");
    h.sink.emit_chat_token("B");
    auto e = h.recorded->snapshot();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].first, event_name(AppEvent::ChatThinking));
    EXPECT_EQ(e[0].second["seq"], 1);
    EXPECT_EQ(e[1].first, event_name(AppEvent::ChatToken));
    EXPECT_EQ(e[1].second["seq"], 2);
  }
  {
    // X at once, Y (first reasoning) at once, Z buffered, then done pushes Z out first.
    SinkHarness h;
    h.sink.emit_chat_token("X");
    h.offset = std::chrono::milliseconds(5);
    h.sink.emit_chat_thinking("Y");
    h.offset = std::chrono::milliseconds(10);
    h.sink.emit_chat_token("Z");
    chat_turn::ChatDoneRecord done;
    done.answer = "XZ";
    h.sink.emit_chat_done(done);
    auto e = h.recorded->snapshot();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].second["text"], "X");
    EXPECT_EQ(e[1].second["text"], "Y");
    EXPECT_EQ(e[2].second["text"], "Z");
    EXPECT_EQ(e[2].second["seq"], 3);
    EXPECT_EQ(e[3].first, event_name(AppEvent::ChatDone));
    const json& d = e[3].second;
    EXPECT_TRUE(d["assistantMessageId"].is_null());
    EXPECT_TRUE(d["usage"].is_null());
    EXPECT_EQ(d["status"], "complete");
    EXPECT_EQ(d["replayed"], false);
    EXPECT_FALSE(d.contains("decision"));
    EXPECT_FALSE(d.contains("failoverTo"));
  }
}

TEST(DesktopChatSink, ErrorToolAndRetrievalEventsCarryTheirShapes) {
  SinkHarness h;
  chat_routing::ToolStepEvent started;
  started.call_id = "pre-search";
  started.tool = "web_search";
  started.argument_preview = "weather";
  h.sink.emit_chat_tool(started);
  chat_routing::RetrievalReport report;
  report.no_hit = false;
  for (float score : {0.2f, 0.9f, 0.5f}) {
    chat_routing::RetrievalReference r;
    r.document_id = "d" + std::to_string(static_cast<int>(score * 10));
    r.score = score;
    report.references.push_back(r);
  }
  h.sink.emit_chat_retrieval(report);
  chat_store::UsageStats usage;
  usage.prompt_tokens = 3;
  chat_turn::ChatDoneRecord done;
  done.usage = usage;
  EXPECT_EQ(chat_done_payload("r", "s", done)["usage"]["cachedTokens"], nullptr);
  EXPECT_FALSE(chat_done_payload("r", "s", done)["usage"].contains("snippetCount"));
  // Without summaries the lists are empty arrays; with them, the message record's shapes in the
  // report's order.
  for (const char* key : {"attachments", "files", "solutions"}) {
    EXPECT_EQ(chat_done_payload("r", "s", done)[key], json::array()) << key;
  }
  chat_turn::ChatDoneRecord with_items;
  with_items.items.images = {{"i2", "image/png", 5, 2, 3, "data:image/png;base64,AA=="},
                             {"i1", "image/jpeg", -1, 1, 1, ""}};
  with_items.items.files = {{"f1", "notes.txt", "text/plain", 12}};
  chat_store::ChatSolution solved;
  solved.number = 1;
  solved.question = "2+2?";
  solved.answer = "4";
  with_items.items.solutions = {solved};
  const json items = chat_done_payload("r", "s", with_items);
  EXPECT_EQ(items["attachments"].size(), 2u);
  EXPECT_EQ(items["attachments"][0], json({{"id", "i2"},
                                           {"mime", "image/png"},
                                           {"size", 5},
                                           {"width", 2},
                                           {"height", 3},
                                           {"thumbnailDataUrl", "data:image/png;base64,AA=="}}));
  EXPECT_EQ(items["attachments"][1]["size"], 0);
  EXPECT_EQ(items["files"],
            json::array(
                {{{"id", "f1"}, {"fileName", "notes.txt"}, {"mime", "text/plain"}, {"size", 12}}}));
  ASSERT_EQ(items["solutions"].size(), 1u);
  EXPECT_EQ(items["solutions"][0]["number"], 1);
  EXPECT_EQ(items["solutions"][0]["answer"], "4");
  // A decision trace: an item without a verdict, and a verdict without a tool intent.
  chat_turn::DoneDecisionTrace trace;
  trace.source = chat::DecisionEngineKind::llm;
  chat_routing::DecisionTraceItem asked;
  asked.question = chat::DecisionQuestionKind::web_needed;
  asked.verdict = chat::DecisionVerdict{true, 0.5f, std::nullopt};
  asked.elapsed_ms = 7;
  chat_routing::DecisionTraceItem unanswered;
  unanswered.question = chat::DecisionQuestionKind::tool_intent;
  trace.items = {asked, unanswered};
  done.decision = trace;
  const json decision = chat_done_payload("r", "s", done)["decision"];
  EXPECT_EQ(decision["source"], "llm");
  EXPECT_EQ(decision["items"][0]["kind"], "webSearchNeeded");
  EXPECT_EQ(decision["items"][0]["verdict"]["confidence"], 0.5);
  EXPECT_FALSE(decision["items"][0]["verdict"].contains("toolIntent"));
  EXPECT_EQ(decision["items"][0]["elapsedMs"], 7);
  EXPECT_EQ(decision["items"][1]["kind"], "toolIntent");
  EXPECT_TRUE(decision["items"][1]["verdict"].is_null());
  h.sink.emit_chat_error(chat::chat_failure("CHAT_STREAM_READ_FAILED", true), "partial");
  EXPECT_TRUE(h.sink.error_emitted());
  EXPECT_EQ(h.sink.seq(), 0u);  // no delta event was emitted

  auto e = h.recorded->snapshot();
  ASSERT_EQ(e.size(), 3u);
  const json& tool = e[0].second;
  EXPECT_EQ(tool["phase"], "started");
  EXPECT_EQ(tool["origin"], "pre");
  EXPECT_TRUE(tool["status"].is_null());
  EXPECT_TRUE(tool["count"].is_null());
  EXPECT_TRUE(tool["items"].empty());
  const json& retrieval = e[1].second;
  ASSERT_EQ(retrieval["hits"].size(), 3u);
  EXPECT_EQ(retrieval["hits"][0]["ref"], 1);
  EXPECT_EQ(retrieval["hits"][0]["documentId"], "d2");  // report order, not score order
  EXPECT_EQ(retrieval["hits"][2]["ref"], 3);
  EXPECT_EQ(retrieval["timings"]["embedMs"], 0);
  const json& error = e[2].second;
  EXPECT_EQ(e[2].first, event_name(AppEvent::ChatError));
  EXPECT_EQ(error["code"], "CHAT_STREAM_FAILED");
  EXPECT_EQ(error["messageKey"], i18n::keys::backend::error::chat_stream_failed_a9fbd9b03b);
  EXPECT_EQ(error["retryable"], true);
  EXPECT_TRUE(error["assistantMessageId"].is_null());
  EXPECT_EQ(error["answer"], "partial");
  EXPECT_FALSE(error.contains("detail"));
}

agent::DeliveryItem delivery_of(std::string id, agent::DeliveryState state) {
  agent::DeliveryItem i;
  i.id = std::move(id);
  i.state = state;
  return i;
}

// The open-work rule itself is the agent store's (infra/agent); here, the event's words.
TEST(AgentStatusEvent, OverallStatusFollowsTheItemStates) {
  using S = agent::DeliveryState;
  agent::AgentTask task;
  task.id = "t";
  task.status = agent::AgentTaskStatus::completed;
  EXPECT_EQ(agent_status_payload(task)["overallStatus"], "completed");
  task.items = {delivery_of("a", S::succeeded), delivery_of("b", S::waiting_input),
                delivery_of("c", S::failed)};
  EXPECT_EQ(agent_status_payload(task)["overallStatus"], "waiting_input");
  task.items = {delivery_of("a", S::succeeded), delivery_of("b", S::failed),
                delivery_of("c", S::interrupted)};
  EXPECT_EQ(agent_status_payload(task)["overallStatus"], "delivery_failed");
  task.items = {delivery_of("a", S::succeeded), delivery_of("b", S::cancelled)};
  EXPECT_EQ(agent_status_payload(task)["overallStatus"], "cancelled");
  task.items = {delivery_of("a", S::succeeded), delivery_of("b", S::queued)};
  const json payload = agent_status_payload(task);
  EXPECT_EQ(payload["overallStatus"], "delivering");
  EXPECT_EQ(payload["delivery"]["pending"], 1);
  EXPECT_TRUE(payload["delivery"]["items"][0]["requestId"].is_null());
  EXPECT_TRUE(payload["suspendReason"].is_null());
  task.status = agent::AgentTaskStatus::running;
  task.items = {delivery_of("a", S::failed)};
  EXPECT_EQ(agent_status_payload(task)["overallStatus"], "running");
}

TEST(ChatSchedulerState, ReservationsAndAFailedSubmitLeaveTheSessionFree) {
  using Peer = ChatSchedulerTestPeer;
  // No vault behind the scheduler and no workers: a submit cannot write its checkpoint.
  auto events = std::make_shared<EventSinkSlot>();
  ServiceHandles handles;
  handles.events = events;
  auto scheduler = std::make_shared<ChatScheduler>(handles, std::weak_ptr<vault::Vault>());
  {
    auto first = ChatSessionReservation::take(scheduler, "s1");
    EXPECT_NE(first, nullptr);
    EXPECT_FALSE(scheduler->reserve_chat_session("s1"));
    EXPECT_TRUE(scheduler->reserve_chat_session("s2"));
  }  // the guard gives s1 back
  EXPECT_TRUE(scheduler->reserve_chat_session("s1"));
  scheduler->release_chat_session_reservation("s1");

  auto held = ChatSessionReservation::take(scheduler, "s1");
  ASSERT_NE(held, nullptr);
  auto submitted = build_chat_job(*scheduler, "s1", "req-a", "m1", false);
  ASSERT_FALSE(submitted.has_value());
  EXPECT_EQ(submitted.error().code, "CHECKPOINT_ERROR");
  EXPECT_TRUE(submitted.error().retryable);
  held->submitted();
  EXPECT_TRUE(Peer::no_flags(*scheduler));
  EXPECT_TRUE(Peer::queue_empty(*scheduler));
  EXPECT_TRUE(scheduler->reserve_chat_session("s1"));

  // An entry holding a request id is not a reservation: release leaves it.
  Peer::set_session_entry(*scheduler, "s3", "req-b");
  scheduler->release_chat_session_reservation("s3");
  EXPECT_EQ(Peer::session_entry(*scheduler, "s3"), "req-b");

  // A queued job keeps its session busy; cancelling it frees the session and announces it.
  ChatJob job;
  job.request_id = "req-c";
  job.session_id = "s4";
  Peer::enqueue(*scheduler, job);
  EXPECT_FALSE(scheduler->reserve_chat_session("s4"));
  scheduler->cancel_request("req-c");
  EXPECT_TRUE(Peer::queue_empty(*scheduler));
  EXPECT_TRUE(scheduler->reserve_chat_session("s4"));

  // A parked turn is released: its session is free and one "cancelled" state with null ids is
  // announced; its flag stays set in the cancel map.
  auto recorded = std::make_shared<ChatJobsRecordingSink>();
  events->install(recorded);
  auto parked_flag = std::make_shared<std::atomic<bool>>(false);
  Peer::park(*scheduler, "s5", "req-p", parked_flag);
  scheduler->cancel_request("req-p");
  EXPECT_TRUE(parked_flag->load());
  EXPECT_TRUE(Peer::has_flag(*scheduler, "req-p"));
  EXPECT_FALSE(Peer::parked(*scheduler, "s5"));
  EXPECT_TRUE(scheduler->reserve_chat_session("s5"));
  auto announced = recorded->snapshot();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].first, event_name(AppEvent::ChatState));
  EXPECT_EQ(announced[0].second["state"], "cancelled");
  EXPECT_EQ(announced[0].second["sessionId"], "s5");
  EXPECT_TRUE(announced[0].second["userMessageId"].is_null());
  EXPECT_TRUE(announced[0].second["taskId"].is_null());

  EXPECT_EQ(chat_store::turn_checkpoint_document(job.request_id, job.session_id, "running"),
            R"({"requestId":"req-c","sessionId":"s4","state":"running","version":1})");
}

// The runtime's stop first cancels every request (the scheduler keeps running, to take the
// deliveries stopping agent tasks hand it), and only later stops the scheduler.
TEST(ChatSchedulerState, CancellingEveryRequestLeavesTheSchedulerRunningAndStopStopsIt) {
  using Peer = ChatSchedulerTestPeer;
  ServiceHandles handles;
  handles.events = std::make_shared<EventSinkSlot>();
  auto scheduler = std::make_shared<ChatScheduler>(handles, std::weak_ptr<vault::Vault>());
  ChatJob a, b;
  a.request_id = "req-a";
  a.session_id = "s1";
  b.request_id = "req-b";
  b.session_id = "s2";
  Peer::enqueue(*scheduler, a);
  Peer::enqueue(*scheduler, b);
  scheduler->cancel_requests();
  EXPECT_TRUE(a.cancel->load());
  EXPECT_TRUE(b.cancel->load());
  EXPECT_FALSE(Peer::stopping(*scheduler));
  // A job queued afterwards has a fresh flag, which the stop raises with the stop flag.
  ChatJob c;
  c.request_id = "req-c";
  c.session_id = "s3";
  Peer::enqueue(*scheduler, c);
  EXPECT_FALSE(c.cancel->load());
  scheduler->request_stop();
  EXPECT_TRUE(c.cancel->load());
  EXPECT_TRUE(Peer::stopping(*scheduler));
}

}  // namespace
}  // namespace lorvex::gui
