// How many descriptors the process may hold open. Each Kubernetes watch
// holds three, and the soft limit a shell gives (1,024) runs out long
// before the hard one: the process raises its own soft limit at start, as
// programs of the platform do, gives child processes the limit it started
// with, and says so by name when descriptors still run out.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarqo {

// Raises the soft limit of open descriptors to the hard limit. Called once,
// first thing at start-up (two system calls); later calls change nothing.
// The limit the process started with is kept for StartChild.
void RaiseOpenFileLimit();

// The soft limit of open descriptors in effect now.
long OpenFileLimit();

// Whether the process cannot open one more descriptor now (its limit or the
// system's is reached): a probe opens and closes one. For errors only.
bool OpenFilesExhausted();

// `why` (the text of a failure to connect or to start a transfer) followed
// by ": too many open files (...)" naming the limit when OpenFilesExhausted;
// else `why` as it is.
std::string NameOpenFilesExhaustion(std::string_view why);

// Starts a program as posix_spawnp does, with the open-file limit the
// process started with: `file` runs as named when it holds a "/", else it
// is looked up on this process's PATH. Its standard input reads /dev/null,
// its standard output goes to `stdoutFd`, its standard error stream is
// this process's; argv and envp end with a null pointer. With ownGroup it
// leads a process group of its own (its id is *pid), which the caller can
// end whole. Returns 0 and sets *pid, or the errno of a start that failed
// (ENOENT: no such program).
int StartChild(pid_t* pid, const std::string& file, char* const argv[], char* const envp[], int stdoutFd,
               bool ownGroup = false);

}  // namespace tarqo
