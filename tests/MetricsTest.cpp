/*
 * Tests Metrics, which times runs that started within a configured window, reports their average,
 * worst time and rate, logs a report at most once per interval and a final one as it is destroyed.
 * The helpers build its JSON configuration and end runs of a chosen length by handing endClock a
 * tick that started that many seconds ago on OpenCV's tick clock, so no test sleeps. Each measured
 * duration is checked against bounds that also allow for the time the ending call itself took.
 */
#include "Metrics.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <regex>

using namespace Kwimbly;
using KwimblyTest::countOf;
using KwimblyTest::LogCapture;

namespace {

json metricsConfig(json averageOverSeconds, json reportEverySeconds) {
	json config;
	config["Kwimbly"]["Metrics"]["averageOverSeconds"] = averageOverSeconds;
	config["Kwimbly"]["Metrics"]["reportEverySeconds"] = reportEverySeconds;
	return config;
}

// Seconds on OpenCV's tick clock; the tests treat the first field of a MetricsTick as a time on
// this clock.
double tickClock() {
	return (double)cv::getTickCount() / cv::getTickFrequency();
}

// Ends a run that started the given number of seconds ago. The duration
// measured may exceed that by the time the call took, which on a busy
// machine can be anything: the measured run lies within the returned bounds.
struct Bounds {
	double low, high;
};

Bounds endRunStartedSecondsAgo(Metrics &metrics, double seconds) {
	double before = tickClock();
	metrics.endClock(MetricsTick{before - seconds, 0.0}, false);
	// The low bound is the requested length and the high one adds the time from reading the clock
	// to endClock's return, e.g. a 0.020 s run whose call took 0.0001 s must measure within
	// [0.020, 0.0201].
	return Bounds{seconds, seconds + (tickClock() - before)};
}

// A little more than the clock's own rounding.
const double CLOCK_SLACK_SECONDS = 1e-6;

::testing::AssertionResult within(double value, Bounds bounds) {
	// The slack on both ends covers the clock's rounding, so a run measured a hair under its
	// requested length still passes.
	if(value >= bounds.low - CLOCK_SLACK_SECONDS && value <= bounds.high + CLOCK_SLACK_SECONDS) {
		return ::testing::AssertionSuccess();
	}
	return ::testing::AssertionFailure() << value << " is outside [" << bounds.low << ", " << bounds.high << "]";
}

} // namespace

TEST(Metrics, ConfigurationIsChecked) {
	struct Case {
		json averageOverSeconds, reportEverySeconds;
		std::string error;
	};
	// Each case holds the message the constructor's std::invalid_argument must carry, or an empty
	// string when the configuration must be accepted; an averaging window of 0.5 s is allowed
	// where a reporting interval of 0.5 s is not.
	std::vector<Case> cases = {
		{0, 1, "averageOverSeconds cannot be less than or equal to zero"},
		{-2.5, 1, "averageOverSeconds cannot be less than or equal to zero"},
		{1, 0.5, "reportEverySeconds cannot be less than one"},
		{0.5, 1, ""},
	};
	for(const Case &c : cases) {
		try {
			Metrics metrics(metricsConfig(c.averageOverSeconds, c.reportEverySeconds), "Checked", false);
			EXPECT_EQ(c.error, "");
		} catch(std::invalid_argument &e) {
			EXPECT_EQ(c.error, e.what());
		}
	}
	// A missing reportEverySeconds and a string "1" fail with the JSON library's type_error, not
	// with Metrics' own invalid_argument.
	json missing;
	missing["Kwimbly"]["Metrics"]["averageOverSeconds"] = 1;
	EXPECT_THROW(Metrics(missing, "Missing", false), json::type_error);
	EXPECT_THROW(Metrics(metricsConfig("1", 1), "Mistyped", false), json::type_error);
}

TEST(Metrics, OneRunShowsAsAverageAndWorstWithNoRateYet) {
	Metrics metrics(metricsConfig(5, 1), "One", true);
	EXPECT_EQ(metrics.getTimesString(), "N/A");
	EXPECT_EQ(metrics.getRateString(), "N/A");
	Bounds run = endRunStartedSecondsAgo(metrics, 0.020);
	// One run gives a rate of 0.00; this object, built with true as its third argument, labels the
	// rate Frames/Sec, where the ones built with false below print Tasks/Sec.
	EXPECT_EQ(metrics.getRateString(), "Frames/Sec: <0.00>");
	std::smatch match;
	std::string times = metrics.getTimesString();
	ASSERT_TRUE(std::regex_match(times, match, std::regex(R"(Times: <Avg (\d+\.\d\d)ms, Worst (\d+\.\d\d)ms>)"))) << times;
	// With a single run its time is both the average and the worst.
	EXPECT_EQ(match[1], match[2]);
	// Shown in milliseconds, rounded to two places.
	EXPECT_TRUE(within(std::stod(match[1]) / 1000.0, Bounds{run.low - 0.000005, run.high + 0.000005}));
}

TEST(Metrics, WindowForgetsRunsThatStartedTooLongAgo) {
	Metrics metrics(metricsConfig(1, 1), "Window", false);
	// A 3-second run in a 1-second window is still the worst until another run ends; then only the
	// 0.010 s run is left and sets both average and worst.
	Bounds old = endRunStartedSecondsAgo(metrics, 3.0);
	EXPECT_TRUE(within(metrics.getWorstTimeSeconds(), old));
	Bounds recent = endRunStartedSecondsAgo(metrics, 0.010);
	EXPECT_TRUE(within(metrics.getWorstTimeSeconds(), recent));
	EXPECT_NEAR(metrics.getAverageTimeSeconds(), metrics.getWorstTimeSeconds(), 1e-9);
	EXPECT_EQ(metrics.getRate(), 0.0) << "a single run in the window gives no rate";
}

TEST(Metrics, WindowShorterThanTheClockResolutionKeepsTheNewestRun) {
	// A window of 1e-15 s keeps only the newest run, so worst and average follow it even when an
	// older run was longer, as 0.030 s is before 0.020 s.
	Metrics metrics(metricsConfig(1e-15, 1), "Tiny", false);
	for(double seconds : {0.030, 0.020, 0.010}) {
		Bounds run = endRunStartedSecondsAgo(metrics, seconds);
		EXPECT_TRUE(within(metrics.getWorstTimeSeconds(), run));
		EXPECT_TRUE(within(metrics.getAverageTimeSeconds(), run));
		EXPECT_EQ(metrics.getRate(), 0.0);
	}
}

TEST(Metrics, RateCountsRunsPerSecondSinceTheOldestInTheWindow) {
	Metrics metrics(metricsConfig(5, 1), "Rate", false);
	double now = tickClock();
	// Ten runs that started 100 ms apart over the last second and end now:
	// ten runs in the second since the oldest started, or in the little more
	// that the calls took.
	for(int i = 10; i >= 1; i--) {
		metrics.endClock(MetricsTick{now - 0.1 * i, 0.0}, false);
	}
	// The span runs from the oldest start (now minus 1.0) to after the last call, so the rate lies
	// between 10 over that span and 10 per second.
	double secondsSinceOldest = tickClock() - (now - 1.0);
	EXPECT_TRUE(within(metrics.getRate(), Bounds{10.0 / secondsSinceOldest, 10.0}));
	EXPECT_EQ(metrics.getRateString().rfind("Tasks/Sec: <", 0), 0u);
}

TEST(Metrics, ReportsAtMostOncePerIntervalAndOnceMoreAtTheEnd) {
	LogCapture capture(LOG_SEVERITY_DEBUG1);
	{
		Metrics metrics(metricsConfig(5, 1), "FrameServer", false);
		// Twenty back-to-back runs end well within the one-second interval, and exactly one
		// periodic report is expected among them; the destructor logs its destructing message and
		// then the FINAL REPORT.
		for(int i = 0; i < 20; i++) {
			metrics.endClock(metrics.startClock(), false);
		}
	}
	std::string log = capture.contents();
	EXPECT_EQ(countOf(log, "DEBUG1: Metrics<FrameServer>: Tasks/Sec: <"), 1u) << log;
	EXPECT_EQ(countOf(log, "DEBUG1: Metrics<FrameServer>: FINAL REPORT: Tasks/Sec: <"), 1u) << log;
	EXPECT_LT(log.find("Metrics object destructing..."), log.find("FINAL REPORT"));
}

TEST(Metrics, FinalReportOfAnUnusedObjectSaysNotAvailable) {
	LogCapture capture(LOG_SEVERITY_DEBUG1);
	{ Metrics metrics(metricsConfig(5, 1), "Idle", false); }
	// An object that never ended a run reports "N/A" for both its times and its rate.
	EXPECT_NE(capture.contents().find("Metrics<Idle>: FINAL REPORT: N/A, N/A"), std::string::npos);
}
