/*
 * Starts child processes with redirected standard streams, watches and reaps them, and waits for a
 * port to appear in the kernel's socket tables. ChildProcess forks and execs in its constructor;
 * hasExited reaps without blocking and keeps the exit code, which waitForExit, sendSignal and the
 * destructor check before acting; the destructor kills and reaps any child still running.
 * waitUntilPortIsTaken polls the /proc/net tables every 20 ms until its deadline.
 */
#include "LiveFeedTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace KwimblyTest {

namespace {

typedef std::chrono::steady_clock Clock;

Clock::time_point deadlineAfter(double seconds) {
	return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The local port column of /proc/net/{tcp,udp}[6], with the TCP state.
bool portListed(const std::string &table, int port, bool listening) {
	std::ifstream file(table);
	std::string line;
	// The first line is the column header.
	std::getline(file, line);
	char wanted[8];
	// Ports appear as four uppercase hex digits, so port 8554 is matched as "216A".
	snprintf(wanted, sizeof(wanted), "%04X", port);
	while(std::getline(file, line)) {
		std::istringstream fields(line);
		std::string slot, local, remote, state;
		fields >> slot >> local >> remote >> state;
		size_t colon = local.rfind(':');
		// TCP state 0A is LISTEN.
		if(colon != std::string::npos && local.substr(colon + 1) == wanted && (!listening || state == "0A")) {
			return true;
		}
	}
	return false;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string> &arguments, int standardInput, int standardOutput, int standardError) : pid(-1), reaped(false), exitCode(-1) {
	std::vector<char *> argv;
	for(const std::string &argument : arguments) {
		// These pointers borrow the strings of arguments, which stay alive until execvp copies
		// them in the child.
		argv.push_back(const_cast<char *>(argument.c_str()));
	}
	argv.push_back(NULL);
	pid = fork();
	if(pid < 0) {
		throw std::runtime_error("fork() failed");
	}
	if(pid == 0) {
		if(standardInput >= 0) {
			dup2(standardInput, 0);
		}
		if(standardOutput >= 0) {
			dup2(standardOutput, 1);
		}
		if(standardError >= 0) {
			dup2(standardError, 2);
		}
		// No descriptor of the test (the other end of a pipe above all) may
		// stay open in the child: a reader would never see the end.
		for(int descriptor = 3; descriptor < 1024; descriptor++) {
			close(descriptor);
		}
		execvp(argv[0], argv.data());
		// Exit status 127 means the exec failed; _exit skips the test's exit handlers and stdio
		// flushes in the copied process.
		_exit(127);
	}
}

ChildProcess::~ChildProcess() {
	if(!hasExited()) {
		kill(pid, SIGKILL);
		waitForExit(60.0);
	}
}

bool ChildProcess::hasExited() {
	if(reaped) {
		return true;
	}
	int status = 0;
	if(waitpid(pid, &status, WNOHANG) != pid) {
		return false;
	}
	reaped = true;
	// A child ended by a signal reports -1.
	exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return true;
}

int ChildProcess::waitForExit(double timeoutSeconds) {
	Clock::time_point deadline = deadlineAfter(timeoutSeconds);
	while(!hasExited()) {
		if(Clock::now() > deadline) {
			kill(pid, SIGKILL);
			int status = 0;
			// A blocking wait after SIGKILL reaps the child so it leaves no zombie.
			waitpid(pid, &status, 0);
			reaped = true;
			exitCode = -1;
			break;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	return exitCode;
}

void ChildProcess::sendSignal(int signalNumber) {
	if(!hasExited()) {
		kill(pid, signalNumber);
	}
}

bool waitUntilPortIsTaken(int port, bool udp, double timeoutSeconds) {
	Clock::time_point deadline = deadlineAfter(timeoutSeconds);
	const char *protocol = udp ? "udp" : "tcp";
	for(;;) {
		for(const std::string &suffix : {"", "6"}) {
			// UDP has no LISTEN state, so for UDP any bound entry counts; TCP needs the listening
			// state.
			if(portListed(std::string("/proc/net/") + protocol + suffix, port, !udp)) {
				return true;
			}
		}
		if(Clock::now() > deadline) {
			return false;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
}

} // namespace KwimblyTest
