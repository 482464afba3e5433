// The main dispatch queue: work submitted from any thread runs on the main
// thread, in submission order, when the main run loop turns in a common mode.
#pragma once

#include "zorv/bridge/runtime.hpp"

using dispatch_queue_t = struct dispatch_queue_s*;
using dispatch_function_t = void (*)(void* context);

extern "C" {

// The main queue is an object the library exports, not a function: the
// system's own getter is an inline that takes its address.
extern struct dispatch_queue_s _dispatch_main_q;

// Runs `work(context)` later on the queue and returns at once.
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Runs `work(context)` on the queue and returns after it ran. Submitting to the
// main queue from the main thread would wait for ever and stops instead.
void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);

// Whether the calling thread is the process's main thread (1) or not (0).
int pthread_main_np(void);

}  // extern "C"

inline dispatch_queue_t dispatch_get_main_queue(void) { return &_dispatch_main_q; }
