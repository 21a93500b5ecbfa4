#pragma once
// A program inherits signal dispositions and its signal mask from whatever started it. Some
// launchers leave SIGCHLD ignored (then every wait for a child fails: the kernel reaps it) or
// SIGTERM blocked (then a normal stop never arrives); a background job of a shell starts with
// SIGINT ignored. Our programs rely on the defaults, so they put them back first thing.
namespace lumen::os {

// Sets SIGCHLD, SIGINT, SIGTERM and SIGQUIT to their default actions and unblocks every
// signal. Call at the top of main, before any thread starts. SIGHUP and SIGPIPE are left as
// inherited: `nohup` and a parent that ignores SIGPIPE mean them. On Windows, where a program
// started in a new process group inherits Ctrl+C ignored, it gives Ctrl+C back to the handlers.
void ResetInheritedSignals();

}  // namespace lumen::os
