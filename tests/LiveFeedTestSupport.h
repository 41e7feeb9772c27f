#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace KwimblyTest {

// A program run directly (no shell), optionally with its standard input,
// output or error on a given descriptor. One still running when the object goes away
// is killed, so that no feed outlives its test.
class ChildProcess {
public:
	explicit ChildProcess(const std::vector<std::string> &arguments, int standardInput = -1, int standardOutput = -1, int standardError = -1);
	~ChildProcess();
	ChildProcess(const ChildProcess &) = delete;
	ChildProcess &operator=(const ChildProcess &) = delete;

	// The exit code; -1 when the process was killed, by a signal or because
	// it did not end in time (it is killed then).
	int waitForExit(double timeoutSeconds);
	bool hasExited();
	void sendSignal(int signalNumber);

private:
	pid_t pid;
	bool reaped;
	int exitCode;
};

// Whether some socket of this machine is bound to the port (UDP) or listens
// on it (TCP), as /proc/net tells; waits up to the time given.
bool waitUntilPortIsTaken(int port, bool udp, double timeoutSeconds);

} // namespace KwimblyTest
