// The request stage: one request line becomes one answer, an open file to
// send with the way to send it (text or bytes), which the network side
// puts into the connection's record and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "base/counters.h"
#include "gopher/site.h"
#include "gopher/target.h"

// The size of an answer's path, with its NUL.
constexpr std::size_t kAnswerPathSize = 200;

// What the request stage answers with: what the network side puts into
// the connection's record and sends.
struct answer_record {
    char* path;               // the caller's buffer of path_size bytes (at
    std::size_t path_size;    // most kAnswerPathSize): the file that answers
                              // (for an answer held in memory, the name it
                              // goes by)
    std::FILE* file;          // the answer, open for reading; null when not
                              // even invalid.txt could be opened
    bool temp;                // path is a temporary file of this request,
                              // removed when the connection ends
    bool text;                // a text: the end-of-text line follows it
    request_outcome outcome;  // how the request ended
    request_kind kind;        // what it asked for, as its resolution found it
};

// One request for the request stage. The caller keeps the record and its
// answer until the answer is there.
struct request_record {
    const char* selector;     // the trimmed request line
    const char* client_addr;  // the client's address as text
    request_origin origin;    // what the request came by
    answer_record* out;              // where the answer goes
    // For a request that waits for its search or its program: called
    // with the record once its answer is in *out.
    void (*answered)(request_record* r);
    void* owner;              // the caller's, for answered
    target** waiting;         // the resolution while it waits, else null
};

// Answers a request: ok once *r->out holds the answer (opened, or null when
// none could be), waiting when the request waits for its search or its
// program (*r->waiting names the resolution); r->answered follows when the
// wait ends with the answer in *r->out.
resolve_status answer_request(request_record* r);
// The end of answer_request for a resolution's status and results (held:
// an answer held in memory, which it takes): ok.
resolve_status end_request(request_record* r, resolve_status status, int is_temp, int confined,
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
