// The client thread: the one thread that does the client's work, on the
// RunRequest start-up hands it.
#pragma once

#include <cstdint>

inline constexpr uint32_t CLIENT_THREAD_STACK = 5 * 1024 * 1024;

// The thread's entry; request is the process's RunRequest.
void ClientThreadMain(void* request);
