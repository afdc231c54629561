/* The native call shims: see llama_shims.h. */
#include "infra/llama/llama_shims.h"

#include <string.h>

struct llama_model* shim_load_model(const LlamaShimTable* table, const char* path,
                                    ggml_backend_dev_t device) {
  /* llama.cpp reads the device list while loading only; a list on this stack frame suffices. */
  ggml_backend_dev_t devices[2] = {device, NULL};
  /* Starting from the library's defaults keeps valid values in the fields that are not set here. */
  struct llama_model_params params = table->model_default_params();
  /* The list ends at its null entry. Without a device the pointer goes to that entry, which gives
     an empty list; a null pointer would instead let llama.cpp use all available devices. */
  params.devices = device != NULL ? devices : devices + 1;
  params.n_gpu_layers = device != NULL ? -1 : 0;
  params.split_mode = LLAMA_SPLIT_MODE_NONE;
  return table->model_load_from_file(path, params);
}

struct llama_context* shim_new_context(const LlamaShimTable* table, struct llama_model* model,
                                       uint32_t n_ctx, uint32_t n_batch, uint32_t n_ubatch,
                                       uint32_t n_threads, bool cpu_only) {
  struct llama_context_params params = table->context_default_params();
  params.n_ctx = n_ctx;
  params.n_batch = n_batch;
  params.n_ubatch = n_ubatch;
  params.n_seq_max = 1;
  params.n_threads = (int32_t)n_threads;
  params.n_threads_batch = (int32_t)n_threads;
  params.no_perf = true;
  if (cpu_only) {
    params.offload_kqv = false;
    params.op_offload = false;
  }
  return table->init_from_model(model, params);
}

int32_t shim_decode(const LlamaShimTable* table, struct llama_context* ctx, llama_token* tokens,
                    uint32_t n_tokens) {
  /* The batch refers to the caller's token array instead of copying it, so the array must stay
     valid until decode returns. */
  struct llama_batch batch = table->batch_get_one(tokens, (int32_t)n_tokens);
  return table->decode(ctx, batch);
}

size_t shim_device_id(GgmlDevGetProps get_props, ggml_backend_dev_t device, char* buffer,
                      size_t length) {
  struct ggml_backend_dev_props props;
  /* Zeroed first, so an identifier that the back end does not fill in reads as null below. */
  memset(&props, 0, sizeof props);
  get_props(device, &props);
  if (props.device_id == NULL || length == 0) return 0;
  size_t n = strlen(props.device_id);
  /* The zero length has already returned, so the subtraction cannot wrap. With a length of 8 and a
     12-byte identifier, 7 bytes are copied and the NUL goes to index 7. */
  if (n > length - 1) n = length - 1;
  memcpy(buffer, props.device_id, n);
  buffer[n] = '\0';
  return n;
}
