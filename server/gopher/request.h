// Request processing: one complete request line becomes one open file to
// send, with the way to send it (text or bytes).
#pragma once

#include <cstdint>

struct client;

int process_input(client* c);
int is_text_file(const char* path);

// resolve_selector followed by the " parse_target" trace line.
int parse_target(const char* selector, char* result_path, int search_mode,
                 const char* client_addr, int* result_is_temp = nullptr,
                 int* result_confined = nullptr, const std::uint16_t* client_gone = nullptr);
