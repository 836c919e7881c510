#pragma once
// For tests that play copies of the program as processes of their own (fork): a gate each way
// between the test and one child, so that the test starts the children's steps together, and the
// exit code a child ended with.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace orlenta::test {

struct Gate {
    int to_child[2]{-1, -1};
    int to_parent[2]{-1, -1};
    Gate() {
        EXPECT_EQ(::pipe(to_child), 0);
        EXPECT_EQ(::pipe(to_parent), 0);
    }
    ~Gate() {
        for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    static void say(int fd) { (void)!::write(fd, "x", 1); }
    static void hear(int fd) {
        char c;
        (void)!::read(fd, &c, 1);
    }
};

// The child's exit code; -1 where it did not exit by itself.
inline int exit_code_of(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace orlenta::test
