/*
 * Measures how long a repeated task takes over a sliding window. startClock stamps a start;
 * endClock adds the finished run under the mutex, drops runs that started averageOverSeconds or
 * more before this one, and refreshes the cached average, worst time and rate. The getters and
 * reports only read those cached values. A report goes to the logger at most every
 * reportEverySeconds from endClock, and a final one on destruction.
 */
#include "Metrics.h"

#include <opencv2/core/utility.hpp>
#include <stdexcept>

namespace Kwimbly {

Metrics::Metrics(json config, const char *name, bool frameMetrics) : name(name), frameMetrics(frameMetrics) {
	averageOverSeconds = config["Kwimbly"]["Metrics"]["averageOverSeconds"].get<double>();
	if(averageOverSeconds <= 0.0) {
		throw std::invalid_argument("averageOverSeconds cannot be less than or equal to zero");
	}
	reportEverySeconds = config["Kwimbly"]["Metrics"]["reportEverySeconds"].get<double>();
	if(reportEverySeconds < 1.0) {
		throw std::invalid_argument("reportEverySeconds cannot be less than one");
	}
	lastReport = 0.0;
	windowSumSeconds = 0.0;
	averageTimeSeconds = 0.0;
	worstTimeSeconds = 0.0;
	rate = 0.0;
	// The logger comes before the mutex, so a failed mutex creation can delete it and rethrow
	// without leaking.
	logger = new Logger(("Metrics<" + this->name + ">").c_str());
	try {
		myMutex = Utilities::createMutex();
	} catch(...) {
		delete logger;
		throw;
	}
	logger->debug1("Metrics object constructed and ready to go!");
}

Metrics::~Metrics() noexcept(false) {
	logger->debug1("Metrics object destructing...");
	// Printed even when no run ever ended; the formatters then give "N/A".
	logReportNow("FINAL REPORT: ");
	SDL_DestroyMutex(myMutex);
	delete logger;
}

// Seconds on OpenCV's tick counter; only differences between two readings mean anything.
double Metrics::tickClockSeconds() {
	return (double)cv::getTickCount() / cv::getTickFrequency();
}

MetricsTick Metrics::startClock() {
	// runSeconds stays zero until endClock measures it.
	return MetricsTick{tickClockSeconds(), 0.0};
}

void Metrics::endClock(MetricsTick tick, bool verbose) {
	double now = tickClockSeconds();
	double duration = now - tick.startSeconds;
	if(verbose) {
		logger->debug1("Tracked event had duration: %.04lfms", duration * 1000.0);
	}

	SCOPED_LOCK(guard, myMutex);
	ticks.push_front(MetricsTick{tick.startSeconds, duration});
	windowSumSeconds += duration;
	// Example: candidates [5, 3] and a 4 ms run pop the 3 and give [5, 4]. Equal times are not
	// popped, so each keeps its own entry.
	while(!worstCandidates.empty() && worstCandidates.back() < duration) {
		worstCandidates.pop_back();
	}
	worstCandidates.push_back(duration);
	// Only the back is tested: an old run stays while one that ended before it
	// is still inside the window. The newest run always stays: a window
	// shorter than the clock's resolution would otherwise empty the list.
	while(ticks.size() > 1 && ticks.back().startSeconds <= tick.startSeconds - averageOverSeconds) {
		windowSumSeconds -= ticks.back().runSeconds;
		// The front is the oldest candidate; it matches the leaving run only if that run was the
		// worst from its start onward, and one pop per leaving run keeps duplicates counted right.
		if(worstCandidates.front() == ticks.back().runSeconds) {
			worstCandidates.pop_front();
		}
		ticks.pop_back();
	}
	if(ticks.size() == 1) {
		// Rounding left over from the runs that went.
		windowSumSeconds = ticks.front().runSeconds;
	}

	worstTimeSeconds = worstCandidates.front();
	averageTimeSeconds = windowSumSeconds / (double)ticks.size();

	// A single run spans no time, so it gives no rate.
	if(ticks.size() < 2) {
		rate = 0.0;
	} else {
		// Runs per second over the span from the oldest start to now. Example: 4 runs, the oldest
		// started 0.2 s ago, gives 1 / (0.2 / 4) = 20.
		rate = 1.0 / ((now - ticks.back().startSeconds) / (double)ticks.size());
	}

	// The empty string stands where logReportNow puts its prefix.
	if(now >= lastReport + reportEverySeconds) {
		logger->debug1("%s%s, %s", "", formatRate().c_str(), formatTimes().c_str());
		lastReport = now;
	}
}

std::string Metrics::getTimesString() {
	SCOPED_LOCK(guard, myMutex);
	return formatTimes();
}

std::string Metrics::getRateString() {
	SCOPED_LOCK(guard, myMutex);
	return formatRate();
}

double Metrics::getAverageTimeSeconds() {
	SCOPED_LOCK(guard, myMutex);
	return averageTimeSeconds;
}

double Metrics::getWorstTimeSeconds() {
	SCOPED_LOCK(guard, myMutex);
	return worstTimeSeconds;
}

double Metrics::getRate() {
	SCOPED_LOCK(guard, myMutex);
	return rate;
}

void Metrics::logReportNow(std::string prefix) {
	SCOPED_LOCK(guard, myMutex);
	logger->debug1("%s%s, %s", prefix.c_str(), formatRate().c_str(), formatTimes().c_str());
}

// With myMutex held; "N/A" until the first run has ended.
std::string Metrics::formatTimes() const {
	if(ticks.empty()) {
		return "N/A";
	}
	char text[256];
	snprintf(text, sizeof(text), "Times: <Avg %.02fms, Worst %.02fms>", averageTimeSeconds * 1000.0, worstTimeSeconds * 1000.0);
	return text;
}

std::string Metrics::formatRate() const {
	if(ticks.empty()) {
		return "N/A";
	}
	char text[256];
	snprintf(text, sizeof(text), "%s <%.02f>", frameMetrics ? "Frames/Sec:" : "Tasks/Sec:", rate);
	return text;
}

} // namespace Kwimbly
