// Request processing: one complete request line becomes one open file to
// send, with the way to send it (text or bytes).
#pragma once

#include <cstdint>

#include "gopher/target.h"

struct client;

// Takes the client's request line: 0 once the answer is open (or none could
// be), kStatusWaiting when the request waits for its search or its program
// (c->waiting names the resolution); the answer is then opened when the
// wait ends, and answer_after_wait (net.h) begins sending it.
int process_input(client* c);
// The end of process_input for a resolution's status and results; 0.
int end_input(client* c, int status, int is_temp, int confined);
int is_text_file(const char* path);

// resolve_selector followed by the " parse_target" trace line (which comes
// when the result is known: for a resolution that waits, at its end).
int parse_target(const char* selector, char* result_path, int search_mode,
                 const char* client_addr, int* result_is_temp = nullptr,
                 int* result_confined = nullptr, resolution_done done = nullptr,
                 void* owner = nullptr, target** waiting = nullptr);
