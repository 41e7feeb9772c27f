#pragma once

#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace KwimblyTest {

// The facts and per-frame ground truth beside a sample clip.
inline nlohmann::json sidecar(const std::string &clipName) {
	std::ifstream stream(sharedMediaDir() + "/" + clipName + ".json");
	return nlohmann::json::parse(stream);
}

// How well a measured series follows the truth: correlation, the errors
// left once the mean offset between the two is taken away, and the gain (the
// least-squares slope of the measured series against the truth: 1 when it
// swings as far as the truth does).
struct Agreement {
	double correlation, meanError, maxError, gain;
};

inline Agreement agreement(const std::vector<double> &measured, const std::vector<double> &truth) {
	size_t n = measured.size();
	double meanMeasured = 0.0, meanTruth = 0.0;
	for(size_t i = 0; i < n; i++) {
		meanMeasured += measured[i] / n;
		meanTruth += truth[i] / n;
	}
	double covariance = 0.0, varianceMeasured = 0.0, varianceTruth = 0.0, sumError = 0.0, maxError = 0.0;
	for(size_t i = 0; i < n; i++) {
		double dm = measured[i] - meanMeasured, dt = truth[i] - meanTruth;
		covariance += dm * dt;
		varianceMeasured += dm * dm;
		varianceTruth += dt * dt;
		double error = std::fabs(dm - dt);
		sumError += error;
		maxError = std::max(maxError, error);
	}
	return Agreement{covariance / std::sqrt(varianceMeasured * varianceTruth), sumError / n, maxError, covariance / varianceTruth};
}

inline std::string describe(const std::string &what, const Agreement &a) {
	char text[256];
	snprintf(text, sizeof(text), "%s: correlation %.3f, error after offset mean %.2f max %.2f, gain %.2f", what.c_str(), a.correlation, a.meanError, a.maxError, a.gain);
	return text;
}

} // namespace KwimblyTest
