// The cross-process lock of a program's window classes (class_lock.cpp).
#pragma once

#include <string>

namespace plat::class_lock {

constexpr int kHeldElsewhere = -1;
constexpr int kNoLock = -2;

// Takes the lock of a class name for the running program file: a
// descriptor, kHeldElsewhere, or kNoLock.
int acquire(const std::string& class_name);
// Gives a lock back (a negative value is ignored).
void release(int fd);
// The abstract socket name of the lock of a program file and a class.
std::string lock_name(const std::string& program, const std::string& class_name);

}  // namespace plat::class_lock
