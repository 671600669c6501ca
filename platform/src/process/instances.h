// The instance table: the handles that stand for loaded modules.
//
// Every instance handle names one module: the program itself (made once, on
// the first GetProgramInstance), a shared library that registered itself
// (RegisterLibraryInstance), or a program that the layer started
// (ShellExecute, WinExec). Handles are 32 or more, so that no handle can be
// mistaken for one of the old error numbers (below 32) that the start calls
// return instead of a handle. A handle is never 0.
#pragma once

#include <string>

#include "win/types.h"

namespace plat::instances {

// What an instance stands for.
enum class Kind {
    program,  // the running program (one instance)
    library,  // a shared library of the program
    started,  // a program started by the layer
};

// Makes a new instance for a module of the given kind, with its module name
// (for a started program its file name, for example) and the full host path
// of its file (empty when unknown). Returns 0 only when the table is full
// (all 65504 handles in use).
win::HINSTANCE new_instance(Kind kind, const std::string& module_name,
                            const std::string& file_path);

// Drops an instance made by new_instance (a started program's, when its task
// list entry goes). Unknown handles and the program's own are ignored.
void release_instance(win::HINSTANCE instance);

// Whether the handle names a live instance.
bool exists(win::HINSTANCE instance);

// The host path of an instance's module file; empty when the handle is
// unknown or the path was not known.
std::string file_path(win::HINSTANCE instance);

// The module name of an instance; empty when the handle is unknown.
std::string module_name(win::HINSTANCE instance);

}  // namespace plat::instances
