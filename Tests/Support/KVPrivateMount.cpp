/*
 * Forks a child that makes the mount and runs the body, and turns its exit into the result.
 */
#include "KVPrivateMount.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

int KVResultInPrivateMount(const char* source, const char* target, const char* type, unsigned long flags,
                           const char* data, const std::function<int()>& body)
{
    pid_t child = ::fork();
    if (child < 0) {
        return -1;
    }
    // The child leaves through _exit, so it runs none of the exit handlers inherited from the test
    // process and does not flush its copied output buffers.
    if (child == 0) {
        // Private first, so that the mount does not reach the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source, target, type, flags, data) != 0) {
            ::_exit(kKVNoPrivateMounts);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}
