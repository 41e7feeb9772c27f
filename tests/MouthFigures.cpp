/*
 * Sorts a clip's published frames by where each lies against the sidecar's speech intervals:
 * frames wholly inside an interval count as speech, frames more than SILENCE_CLEARANCE_SECONDS
 * from every interval count as silence, and frames in between are left out. A frame shows a mouth
 * shape when its largest phoneme weight reaches RESTING_WEIGHT; the first silent frame that does
 * is kept as text for a failure message. getIsSameMouth compares two runs' weights shape by shape.
 */
#include "MouthFigures.h"

#include <algorithm>
#include <cmath>

using Kwimbly::json;

namespace KwimblyTest {

namespace {

// Silence means frames at least this far from speech, so that neither the
// recogniser's phones nor the audio frames reach across into it.
const double SILENCE_CLEARANCE_SECONDS = 0.3;

} // namespace

MouthFigures mouthFigures(const std::vector<json> &frames, const json &facts) {
	// Each frame is taken to last one frame period from its startTime, e.g. 25 fps gives 0.04 s.
	double frameSeconds = 1.0 / facts["fps"].get<double>();
	MouthFigures figures;
	for(const json &frame : frames) {
		double start = frame["meta"]["startTime"].get<double>(), end = start + frameSeconds;
		bool inSpeech = false, nearSpeech = false;
		for(const json &interval : facts["speech_intervals_s"]) {
			double from = interval[0].get<double>(), to = interval[1].get<double>();
			inSpeech = inSpeech || (start >= from && end <= to);
			// A frame at 1.00–1.04 s with speech from 1.2 to 3.0 s is not in speech, but it ends
			// after 0.9 s and so is near speech and counted in neither tally.
			nearSpeech = nearSpeech || (end > from - SILENCE_CLEARANCE_SECONDS && start < to + SILENCE_CLEARANCE_SECONDS);
		}
		double widest = 0.0;
		// at() throws when a frame has no phonemes object, and an empty one leaves widest at 0.0,
		// which counts as resting.
		for(const auto &shape : frame.at("phonemes").items()) {
			widest = std::max(widest, shape.value().get<double>());
		}
		if(inSpeech) {
			figures.speech++;
			figures.speaking += widest >= RESTING_WEIGHT ? 1 : 0;
		} else if(!nearSpeech) {
			figures.silence++;
			if(widest < RESTING_WEIGHT) {
				figures.resting++;
			} else if(figures.restlessInSilence.empty()) {
				figures.restlessInSilence = "at " + frame["meta"]["startTime"].dump() + " s: " + frame["phonemes"].dump();
			}
		}
	}
	return figures;
}

bool getIsSameMouth(const Kwimbly::json &phonemes, const Kwimbly::json &otherPhonemes) {
	for(auto &shape : phonemes.items()) {
		// Each key of the first object is looked up in the second with at(), which throws when it
		// is absent; keys found only in the second are not compared.
		if(std::fabs(shape.value().get<double>() - otherPhonemes.at(shape.key()).get<double>()) > 0.02) {
			return false;
		}
	}
	return true;
}

} // namespace KwimblyTest
