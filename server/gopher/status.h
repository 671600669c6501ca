// The statuses of a selector resolution and of a program entry's program.
#pragma once

// What a resolution gives, and each of its steps (the splitting, the table,
// the expansion, the interpretation, a search, a site's answer). The caller
// of a resolution answers ok with the resolved path (or, when that names no
// plain file, with "invalid.txt"), server_failed with "error.txt" and every
// other failure with "invalid.txt" (request.h's answer_file_for).
enum class resolve_status : int {
    ok = 0,
    // Refused: a search that meets a program or a search, a path or a text
    // that would lead out of the data directory or does not fit its field.
    refused = 1,
    // Not to be had: a folder without a table, a program that the shell did
    // not start, a temporary file that the value asks for in vain, a search
    // whose work record or result file cannot be had.
    failed = 2,
    // The server's failure, not the selector's: a program refused for the
    // limit on programs or ended before it finished, a temporary file that
    // the system does not give.
    server_failed = 3,
    // The host's shortage of descriptors or memory: answered as failed,
    // never with an answer that looks right but lacks what could not be read.
    no_resources = 4,
    // The resolution waits for its search or its program: the rest comes
    // later, through the waits (waits.h).
    waiting = 5,
};

// What became of the program of a program entry (or of a script): what
// starting it gives, and once the resolution has waited for it, how it
// ended (target's ended_for).
enum class program_status : int {
    // It ran and has ended by itself (or its task was not found).
    ended = 0,
    // It runs: the resolution waits for its end.
    running = 1,
    // The shell did not start it (or its command line does not fit).
    not_started = 20,
    // As many programs as the limit ("programs") allows run already.
    too_many = 30,
    // Ended for its time limit ("program_timeout").
    timed_out = 31,
    // Ended because its client has gone (or the server ends).
    client_gone = 32,
};

// The status of a program entry whose program had the given end: ended
// is ok, not_started failed (as running, which has no end yet), and the
// others the server's failure.
constexpr resolve_status entry_status(program_status program) {
    switch (program) {
    case program_status::ended:
        return resolve_status::ok;
    case program_status::running:
    case program_status::not_started:
        return resolve_status::failed;
    case program_status::too_many:
    case program_status::timed_out:
    case program_status::client_gone:
        break;
    }
    return resolve_status::server_failed;
}
