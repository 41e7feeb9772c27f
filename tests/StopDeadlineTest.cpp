#include "StopDeadline.h"
#include "StopSignals.h"

#include <gtest/gtest.h>

#include <csignal>

using Kwimbly::StopDeadline;
using Kwimbly::StopSignals;

namespace {

[[noreturn]] void neverEnd() {
	for(;;) {
		SDL_Delay(100);
	}
}

} // namespace

// Armed by a stop at once, the deadline ends a process that does not end by
// itself, with exit code 1 and a line on standard error, and at once at a
// further stop signal.
TEST(StopDeadlineDeathTest, EndsAProcessThatDoesNotEndByItself) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT({
		StopDeadline::arm();
		neverEnd();
	}, ::testing::ExitedWithCode(1), "Kwimbly: ending at once: the stop did not end the program within 5 seconds of the stop signal that asked for it at once\\.");
	EXPECT_EXIT({
		StopSignals::install();
		StopDeadline::arm();
		raise(SIGINT);
		neverEnd();
	}, ::testing::ExitedWithCode(1), "Kwimbly: ending at once: another stop signal came\\.");
}

// The program's exit quits SDL, whose clock then starts again from 0: a
// deadline measured on it would seem to pass in the middle of the exit.
TEST(StopDeadlineDeathTest, AnExitThatQuitsSDLRunsToItsEnd) {
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT({
		SDL_Init(SDL_INIT_TIMER);
		SDL_Delay(50);
		StopDeadline::arm();
		SDL_Quit();
		SDL_Delay(200);
		exit(0);
	}, ::testing::ExitedWithCode(0), "");
}
