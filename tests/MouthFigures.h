#pragma once

#include "Utilities.h"

#include <string>
#include <vector>

namespace KwimblyTest {

// Below this weight a mouth shape does not show: the mouth is at rest.
const double RESTING_WEIGHT = 0.05;

// How many published frames lie wholly inside a clip's speech and how many of
// them show a mouth shape; how many lie in silence (far enough from speech
// that neither phones nor audio frames reach into it) and how many of them
// rest. The clip's facts come from its sidecar: "fps" and "speech_intervals_s".
struct MouthFigures {
	int speech = 0, speaking = 0, silence = 0, resting = 0;
	std::string restlessInSilence;
};

MouthFigures mouthFigures(const std::vector<Kwimbly::json> &frames, const Kwimbly::json &facts);

// Whether two runs gave a frame the same mouth ("phonemes" objects): every
// weight within 0.02. A mouth that follows other audio differs by far more.
bool getIsSameMouth(const Kwimbly::json &phonemes, const Kwimbly::json &otherPhonemes);

} // namespace KwimblyTest
