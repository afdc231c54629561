/* The native call shims of the local engine: the four llama.cpp and ggml entry points that take
 * or return parameter blocks or batches by value are called from here, so the rest of the engine
 * passes only scalars, pointers and handles. Each shim receives the bound entry points it needs
 * as plain function addresses and keeps no state.
 *
 * The parameter blocks are laid out as the headers of the pinned llama.cpp release say; the
 * libraries bound at run time must be that release (see kLlamaCoreLibraries). */
#ifndef LORVEX_INFRA_LLAMA_LLAMA_SHIMS_H
#define LORVEX_INFRA_LLAMA_LLAMA_SHIMS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ggml-backend.h"
#include "llama.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The six entry points the first three shims call, consecutive and in binding order. */
typedef struct LlamaShimTable {
  struct llama_model_params (*model_default_params)(void);
  struct llama_context_params (*context_default_params)(void);
  struct llama_model* (*model_load_from_file)(const char* path, struct llama_model_params params);
  struct llama_context* (*init_from_model)(struct llama_model* model,
                                           struct llama_context_params params);
  struct llama_batch (*batch_get_one)(llama_token* tokens, int32_t n_tokens);
  int32_t (*decode)(struct llama_context* ctx, struct llama_batch batch);
} LlamaShimTable;

typedef void (*GgmlDevGetProps)(ggml_backend_dev_t device, struct ggml_backend_dev_props* props);

/* Loads a model wholly onto `device` (every layer), or onto the CPU when `device` is null. */
struct llama_model* shim_load_model(const LlamaShimTable* table, const char* path,
                                    ggml_backend_dev_t device);

/* A context of one sequence with the given sizes and threads; performance timing off; with
 * `cpu_only` neither the KV cache nor host operations are offloaded to a device. */
struct llama_context* shim_new_context(const LlamaShimTable* table, struct llama_model* model,
                                       uint32_t n_ctx, uint32_t n_batch, uint32_t n_ubatch,
                                       uint32_t n_threads, bool cpu_only);

/* Decodes the tokens as one single-sequence batch; the result of llama_decode (0 success). */
int32_t shim_decode(const LlamaShimTable* table, struct llama_context* ctx, llama_token* tokens,
                    uint32_t n_tokens);

/* Copies the device identifier (at most `length` - 1 bytes, then a NUL) into `buffer`; the number
 * of bytes copied, 0 (buffer untouched) when the device has no identifier or `length` is 0. */
size_t shim_device_id(GgmlDevGetProps get_props, ggml_backend_dev_t device, char* buffer,
                      size_t length);

#ifdef __cplusplus
}
#endif

#endif
