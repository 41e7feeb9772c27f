#pragma once

#include "Logger.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <list>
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

	std::string name;
	bool frameMetrics;
	double averageOverSeconds;
	double reportEverySeconds;
	double lastReport;
	Logger *logger;
	SDL_mutex *myMutex;
	std::list<MetricsTick> ticks;
	double averageTimeSeconds;
	double worstTimeSeconds;
	double rate;
	char timesString[256];
	char rateString[256];
};

} // namespace Kwimbly
