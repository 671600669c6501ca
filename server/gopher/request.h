// Request processing: one complete request line becomes one open file to
// send, with the way to send it (text or bytes).
#pragma once

struct client;

int process_input(client* c);
int is_text_file(const char* path);
