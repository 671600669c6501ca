// Request processing: one complete request line becomes one open file to
// send, with the way to send it (text or bytes).
#pragma once

#include <cstdint>
#include <cstdio>

#include "gopher/target.h"

struct client;

// Takes the client's request line: ok once the answer is open (or none could
// be), waiting when the request waits for its search or its program
// (c->waiting names the resolution); the answer is then opened when the
// wait ends, and answer_after_wait (net.h) begins sending it.
resolve_status process_input(client* c);
// The end of process_input for a resolution's status and results (held:
// an answer held in memory, which it takes): ok.
resolve_status end_input(client* c, resolve_status status, int is_temp, int confined,
                         std::FILE* held = nullptr);
int is_text_file(const char* path);

// The answer file (in the program's directory) of a resolution that
// failed: "error.txt" for the server's failure, "invalid.txt" for any
// other; null for ok, which its resolved path answers (or "invalid.txt"
// when that names no plain file), and for waiting, which has no answer yet.
const char* answer_file_for(resolve_status status);

// resolve_selector followed by the " parse_target" trace line (which comes
// when the result is known: for a resolution that waits, at its end).
resolve_status parse_target(const char* selector, char* result_path, int search_mode,
                            const char* client_addr, int* result_is_temp = nullptr,
                            int* result_confined = nullptr, resolution_done done = nullptr,
                            void* owner = nullptr, target** waiting = nullptr,
                            std::FILE** result_stream = nullptr);
