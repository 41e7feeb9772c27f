#pragma once

#include "Logger.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <deque>
#include <string>

namespace Kwimbly {

struct MetricsTick {
	double startSeconds;
	double runSeconds;
};

// Timing statistics of one named, repeated task over a sliding window.
class Metrics {
public:
	Metrics(json config, const char *name, bool frameMetrics);
	~Metrics() noexcept(false);
	MetricsTick startClock();
	void endClock(MetricsTick tick, bool verbose);
	std::string getTimesString();
	std::string getRateString();
	double getAverageTimeSeconds();
	double getWorstTimeSeconds();
	double getRate();
	void logReportNow(std::string prefix);

private:
	static double tickClockSeconds();
	// Formatted only when asked for: ending a tick must stay cheap.
	std::string formatTimes() const;
	std::string formatRate() const;

	std::string name;
	bool frameMetrics;
	double averageOverSeconds;
	double reportEverySeconds;
	double lastReport;
	Logger *logger;
	SDL_mutex *myMutex;
	// The window, newest first. The main loop ends a tick every millisecond or
	// so, so the sum and the worst run are kept up to date rather than
	// recounted over the whole window each time.
	std::deque<MetricsTick> ticks;
	double windowSumSeconds;
	// Run times that may still become the window's worst, oldest first and
	// never rising.
	std::deque<double> worstCandidates;
	double averageTimeSeconds;
	double worstTimeSeconds;
	double rate;
};

} // namespace Kwimbly
