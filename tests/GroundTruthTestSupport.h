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

// How well a measured series follows the truth: correlation, and the errors
// left once the mean offset between the two is taken away.
struct Agreement {
	double correlation, meanError, maxError;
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
	return Agreement{covariance / std::sqrt(varianceMeasured * varianceTruth), sumError / n, maxError};
}

inline std::string describe(const std::string &what, const Agreement &a) {
	char text[256];
	snprintf(text, sizeof(text), "%s: correlation %.3f, error after offset mean %.2f max %.2f", what.c_str(), a.correlation, a.meanError, a.maxError);
	return text;
}

} // namespace KwimblyTest
