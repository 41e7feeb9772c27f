/*
 * Tests the static helpers of SphinxDriver that turn audio and recognised phones into mouth-shape
 * weights for one animation frame at a time. The helpers measure sample loudness, map loudness to
 * a lip-flapping value, gather the audio results that overlap a frame, and split phones across a
 * frame by their share of its time. The helper lists are built oldest-first but stored
 * newest-at-front, so the oldest item sits at the back. Each collect or breakdown call consumes
 * what ends within the frame and keeps anything that runs past its end, so frames must be handed
 * over in order.
 */
#include "SphinxDriver.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kwimbly;
using KwimblyTest::LogCapture;

namespace {

// Frame 25, from 1.0 s to 1.04 s; the later frames in these tests continue as 26 and 27 in 40 ms
// steps.
const FrameTimestamps FRAME = {1.0, 1.04, 25};

// The buffers hold the newest item at the front.
std::list<SphinxPhoneme> phonemeBuffer(std::vector<SphinxPhoneme> oldestFirst) {
	// push_front reverses the input, so {a, b, c} is stored as c, b, a with the oldest item, a, at
	// the back.
	std::list<SphinxPhoneme> buffer;
	for(SphinxPhoneme &item : oldestFirst) {
		buffer.push_front(item);
	}
	return buffer;
}

// Same reversal as phonemeBuffer, so the oldest result ends up at back().
std::list<SphinxRecognitionResult> resultList(std::vector<SphinxRecognitionResult> oldestFirst) {
	std::list<SphinxRecognitionResult> results;
	for(SphinxRecognitionResult &result : oldestFirst) {
		results.push_front(result);
	}
	return results;
}

// Expected breakdown where one shape has a weight and the other eight stay at 0.0.
json onlyShape(const std::string &shape, double value) {
	json phonemes = SphinxDriver::createBlankPhonemes();
	phonemes[shape] = value;
	return phonemes;
}

class SphinxMouthShapesTest : public ::testing::Test {
protected:
	LogCapture capture;
	// Named "SphinxDriver" so logged lines carry the prefix that
	// UnknownMouthShapeStopsTheBreakdown searches the capture for.
	Logger logger{"SphinxDriver"};
};

} // namespace

TEST_F(SphinxMouthShapesTest, BlankPhonemesHoldTheNineShapesAtZero) {
	json phonemes = SphinxDriver::createBlankPhonemes();
	// The exact dump fixes both the key order and that every value is a double 0.0 rather than an
	// integer 0.
	EXPECT_EQ(phonemes.dump(), "{\"AI\":0.0,\"E\":0.0,\"FV\":0.0,\"L\":0.0,\"MBP\":0.0,\"O\":0.0,\"U\":0.0,\"WQ\":0.0,\"etc\":0.0}");
}

TEST_F(SphinxMouthShapesTest, AudioLevelIsTheLoudestSampleAndFullScaleIsAPeak) {
	struct Case {
		std::string name;
		std::vector<int16_t> samples;
		double level;
		bool peak;
	};
	const std::vector<Case> cases = {
		{"no samples", {}, 0.0, false},
		{"silence", {0, 0, 0}, 0.0, false},
		{"half scale", {100, -16384, 16000}, 16384 / 32767.0, false},
		{"positive full scale", {0, 32767, 5}, 1.0, true},
		{"negative full scale is capped", {-32768, 12}, 1.0, true},
		{"just below full scale", {-32766}, 32766 / 32767.0, false},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// One spare leading byte, so the samples start at an odd address.
		std::vector<uint8_t> bytes(c.samples.size() * 2 + 1);
		// Samples need not be aligned in the delivered buffer. Copied as a
		// range: the empty case has no data pointer, which memcpy may not take.
		const uint8_t *sampleBytes = reinterpret_cast<const uint8_t *>(c.samples.data());
		std::copy(sampleBytes, sampleBytes + c.samples.size() * 2, bytes.begin() + 1);
		// Both outputs start at values the function must overwrite, so a call that writes nothing
		// fails the checks.
		double level = -1.0;
		bool peak = !c.peak;
		// The level is the largest magnitude over 32767, capped at 1. For example, -32768 gives
		// 32768 / 32767 > 1 and is capped, and only a capped value counts as a peak.
		SphinxDriver::measureAudioLevel(bytes.data() + 1, (int)c.samples.size(), &level, &peak);
		EXPECT_DOUBLE_EQ(level, c.level);
		EXPECT_EQ(peak, c.peak);
	}
}

TEST_F(SphinxMouthShapesTest, LipFlappingValueFollowsThresholdCurveAndSpeech) {
	struct Case {
		std::string name;
		double level;
		bool inSpeech;
		double threshold, nonLinear, notInSpeechScale;
		double value;
	};
	const std::vector<Case> cases = {
		{"in speech", 0.55, true, 0.1, 2.0, 0.5, 0.25},
		{"not in speech is scaled", 0.55, false, 0.1, 2.0, 0.5, 0.125},
		{"below the threshold", 0.05, true, 0.1, 2.0, 0.5, 0.0},
		{"at the threshold", 0.1, true, 0.1, 2.0, 0.5, 0.0},
		{"full scale", 1.0, true, 0.1, 2.0, 0.5, 1.0},
		{"square root curve", 0.25, true, 0.0, 0.5, 0.5, 0.5},
		{"no level and no threshold", 0.0, false, 0.0, 1.0, 0.5, 0.0},
		{"negative threshold", 0.0, true, -1.0, 1.0, 0.5, 0.5},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The expected values follow ((level - threshold) / (1 - threshold)) ^ nonLinear, scaled
		// outside speech and 0 at or below the threshold. For example, (0.55 - 0.1) / 0.9 = 0.5
		// and 0.5² = 0.25, which is halved to 0.125 when not in speech.
		EXPECT_DOUBLE_EQ(SphinxDriver::computeLipFlappingValue(c.level, c.inSpeech, c.threshold, c.nonLinear, c.notInSpeechScale), c.value);
	}
}

// A frame's loudness, speech and peak are those of the audio that overlaps
// it, the pieces across its edges included, but not those that only touch
// it: by no more than half a millisecond, which is where another container
// may have the same frame's edge.
TEST_F(SphinxMouthShapesTest, AudioCountsForEveryFrameItOverlapsByMoreThanFrameTimesArePrecise) {
	std::list<SphinxRecognitionResult> results = resultList({
		{0.980, 0.990, 0.99, true, true},    // before the frame: consumed
		{0.9906, 1.0004, 0.99, true, true},  // touches its start: consumed
		{1.010, 1.020, 0.30, false, false},  // within
		{1.030, 1.030, 0.05, false, false},  // of no length, within
		{1.034, 1.044, 0.80, false, true},   // across its end: counts for both frames
		{1.0796, 1.0896, 0.90, true, false}, // touches the next frame's end
	});
	// Only the results at 1.010, 1.030 and 1.034 count: the level is their maximum, 0.80, and
	// 1.034 makes it speech. The result ending at 1.0004 overlaps the frame by 0.4 ms, which is
	// too little.
	SphinxRecognitionResult collected = SphinxDriver::collectOverlappingResults(results, FRAME, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.80);
	EXPECT_FALSE(collected.peak);
	EXPECT_TRUE(collected.inSpeech);
	// Left are the result across the end and the one after the frame, with the oldest at the back.
	ASSERT_EQ(results.size(), 2u);
	EXPECT_DOUBLE_EQ(results.back().startTime, 1.034);

	// In frame 1.04–1.08 only 1.034–1.044 counts again; 1.0796–1.0896 reaches in by 0.4 ms and is
	// skipped. The result at 1.034 is consumed because it ends before 1.08.
	collected = SphinxDriver::collectOverlappingResults(results, FrameTimestamps{1.04, 1.08, 26}, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.80);
	EXPECT_FALSE(collected.peak);
	EXPECT_TRUE(collected.inSpeech);
	ASSERT_EQ(results.size(), 1u);

	// 1.0796–1.0896 now overlaps by about 9.6 ms, so its level, peak and lack of speech are
	// reported.
	collected = SphinxDriver::collectOverlappingResults(results, FrameTimestamps{1.08, 1.12, 27}, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.90);
	EXPECT_TRUE(collected.peak);
	EXPECT_FALSE(collected.inSpeech);
	EXPECT_TRUE(results.empty());

	// At 240 frames a second a piece covers two frames and more.
	results = resultList({{2.000, 2.010, 0.60, false, true}});
	// This frame of about 4.2 ms lies wholly inside the 10 ms piece, which still counts even
	// though it starts before the frame.
	collected = SphinxDriver::collectOverlappingResults(results, FrameTimestamps{2.0025, 2.00667, 481}, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.60);
	EXPECT_TRUE(collected.inSpeech);
}

// Live audio is measured as it arrives and judged by the recogniser later.
// After speech, the audio still awaiting recognition counts with the
// recogniser's latest verdict, whatever the result itself holds; audio judged
// already keeps its own verdict. The verdict matters where the audio is above
// the threshold: a loud sound, or silence when the threshold is below 0.
TEST_F(SphinxMouthShapesTest, AudioAwaitingRecognitionAfterSpeechCountsWithTheLatestVerdict) {
	// Speech, judged, before the frame.
	const SphinxRecognitionResult speech = {0.90, 0.96, 0.7, false, true, false};
	struct Case {
		std::string name;
		SphinxRecognitionResult inFrame;
		bool latestInSpeech;
		double threshold;
		bool inSpeech;
		double value;
	};
	const std::vector<Case> cases = {
		{"loud, awaiting, the latest verdict speech", {1.0, 1.04, 0.55, false, false, true}, true, 0.1, true, 0.25},
		{"loud, awaiting, the latest verdict no speech", {1.0, 1.04, 0.55, false, true, true}, false, 0.1, false, 0.125},
		{"loud, judged no speech", {1.0, 1.04, 0.55, false, false, false}, true, 0.1, false, 0.125},
		{"loud, judged speech", {1.0, 1.04, 0.55, false, true, false}, false, 0.1, true, 0.25},
		{"quiet, awaiting, the latest verdict speech", {1.0, 1.04, 0.05, false, false, true}, true, 0.1, true, 0.0},
		{"quiet, awaiting, the latest verdict no speech", {1.0, 1.04, 0.05, false, false, true}, false, 0.1, false, 0.0},
		{"silence, threshold below 0, awaiting, the latest verdict speech", {1.0, 1.04, 0.0, false, false, true}, true, -1.0, true, 0.25},
		{"silence, threshold below 0, awaiting, the latest verdict no speech", {1.0, 1.04, 0.0, false, false, true}, false, -1.0, false, 0.125},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The judged speech ends before the frame and only sets up the after-speech state. Both
		// items end by the frame's end, so both are consumed.
		std::list<SphinxRecognitionResult> results = resultList({speech, c.inFrame});
		SphinxRecognitionResult collected = SphinxDriver::collectOverlappingResults(results, FRAME, c.latestInSpeech, &logger);
		EXPECT_TRUE(results.empty());
		EXPECT_DOUBLE_EQ(collected.level, c.inFrame.level);
		EXPECT_EQ(collected.inSpeech, c.inSpeech);
		// Lip flapping uses the collected speech verdict. The silence cases give ((0 + 1) / 2)² =
		// 0.25 in speech and half of that outside it.
		EXPECT_DOUBLE_EQ(SphinxDriver::computeLipFlappingValue(collected.level, collected.inSpeech, c.threshold, 2.0, 0.5), c.value);
	}
}

TEST_F(SphinxMouthShapesTest, FrameWithoutOverlappingResultsIsSilent) {
	std::list<SphinxRecognitionResult> empty;
	// With nothing to examine the result is level 0 and neither peak nor speech.
	SphinxRecognitionResult collected = SphinxDriver::collectOverlappingResults(empty, FRAME, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.0);
	EXPECT_FALSE(collected.peak);
	EXPECT_FALSE(collected.inSpeech);

	// A result of no length at the frame's very end is neither before, in nor
	// after it: it is consumed rather than examined for ever.
	std::list<SphinxRecognitionResult> results = resultList({{1.04, 1.04, 0.5, false, true}});
	// The result is dropped from the list without adding its 0.5 level.
	collected = SphinxDriver::collectOverlappingResults(results, FRAME, false, &logger);
	EXPECT_DOUBLE_EQ(collected.level, 0.0);
	EXPECT_TRUE(results.empty());
}

TEST_F(SphinxMouthShapesTest, BreakdownWeightsPhonesByTheirShareOfTheFrame) {
	struct Case {
		std::string name;
		std::vector<SphinxPhoneme> buffer;
		double factor;
		bool recognizerCompleted;
		json phonemes;
		bool complete;
		size_t itemsLeft;
	};
	const std::vector<Case> cases = {
		{"phone over the first half, recognition going on", {{"AI", 0.98, 1.02, 1}}, 1.0, false, onlyShape("AI", 0.5), false, 0},
		{"phone over the first half, recognition finished", {{"AI", 0.98, 1.02, 1}}, 1.0, true, onlyShape("AI", 0.5), true, 0},
		{"lip flapping factor 0.4", {{"AI", 0.98, 1.02, 1}}, 0.4, false, onlyShape("AI", 0.2), false, 0},
		{"lip flapping factor 0.7", {{"AI", 0.98, 1.02, 1}}, 0.7, false, onlyShape("AI", 0.35), false, 0},
		{"same shape twice adds its shares up, scaled once", {{"AI", 1.0, 1.02, 1}, {"AI", 1.02, 1.04, 1}}, 0.8, false, onlyShape("AI", 0.8), false, 0},
		// As where two containers round the frame's end differently.
		{"same shape again from a hair before the end adds nothing", {{"AI", 1.0, 1.02, 1}, {"AI", std::nextafter(1.04, 0.0), 1.06, 1}}, 0.8, false, onlyShape("AI", 0.4), true, 1},
		{"one phone over the whole frame", {{"O", 0.9, 1.1, 1}}, 0.65, false, onlyShape("O", 0.65), true, 1},
		{"phone running past the end completes the frame", {{"E", 1.03, 1.2, 1}}, 1.0, false, onlyShape("E", 0.25), true, 1},
		{"phones before the frame are consumed", {{"MBP", 0.5, 0.9, 1}, {"FV", 0.9, 0.99, 1}}, 1.0, false, SphinxDriver::createBlankPhonemes(), false, 0},
		{"placeholder inside the frame changes nothing", {{"", 1.0, 1.03, 2}}, 1.0, false, SphinxDriver::createBlankPhonemes(), false, 0},
		{"placeholder past the end completes the frame", {{"", 1.0, 1.064, 2}}, 1.0, false, SphinxDriver::createBlankPhonemes(), true, 1},
		{"a later phone completes the frame untouched", {{"L", 1.1, 1.2, 3}}, 1.0, false, SphinxDriver::createBlankPhonemes(), true, 1},
		{"phone of no length at the end is consumed", {{"WQ", 1.04, 1.04, 3}}, 1.0, false, onlyShape("WQ", 0.0), false, 0},
		{"several shapes", {{"U", 0.99, 1.01, 1}, {"etc", 1.01, 1.03, 1}, {"L", 1.03, 1.05, 1}}, 1.0, false, json{{"AI", 0.0}, {"E", 0.0}, {"FV", 0.0}, {"L", 0.25}, {"MBP", 0.0}, {"O", 0.0}, {"U", 0.25}, {"WQ", 0.0}, {"etc", 0.5}}, true, 1},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::list<SphinxPhoneme> buffer = phonemeBuffer(c.buffer);
		json phonemes = SphinxDriver::createBlankPhonemes();
		// The return value says whether the frame is complete: either the recogniser has finished
		// or an item runs past the frame's end.
		EXPECT_EQ(SphinxDriver::breakDownPhonemes(buffer, c.recognizerCompleted, FRAME, c.factor, phonemes, &logger), c.complete);
		// Still nine keys, so the breakdown never adds new ones.
		ASSERT_EQ(phonemes.size(), 9u);
		for(auto &entry : c.phonemes.items()) {
			// A tolerance is needed because shares come from differences such as 1.02 - 1.0, which
			// are not exact in binary.
			EXPECT_NEAR(phonemes[entry.key()].get<double>(), entry.value().get<double>(), 1e-12) << entry.key();
		}
		EXPECT_EQ(buffer.size(), c.itemsLeft);
	}
}

TEST_F(SphinxMouthShapesTest, PhoneKeptForTheNextFrameCountsThereToo) {
	std::list<SphinxPhoneme> buffer = phonemeBuffer({{"E", 1.03, 1.06, 1}, {"O", 1.06, 1.2, 1}});
	json first = SphinxDriver::createBlankPhonemes();
	// E 1.03–1.06 takes 0.01 / 0.04 = 0.25 of frame 25 and is kept because it ends after 1.04.
	ASSERT_TRUE(SphinxDriver::breakDownPhonemes(buffer, false, FRAME, 1.0, first, &logger));
	EXPECT_NEAR(first["E"].get<double>(), 0.25, 1e-12);

	json second = SphinxDriver::createBlankPhonemes();
	// In frame 1.04–1.08, E covers 1.04–1.06 and O covers 1.06–1.08, each 0.5. E is consumed,
	// while O runs on and stays.
	ASSERT_TRUE(SphinxDriver::breakDownPhonemes(buffer, false, FrameTimestamps{1.04, 1.08, 26}, 1.0, second, &logger));
	EXPECT_NEAR(second["E"].get<double>(), 0.5, 1e-12);
	EXPECT_NEAR(second["O"].get<double>(), 0.5, 1e-12);
	ASSERT_EQ(buffer.size(), 1u);
	EXPECT_EQ(buffer.back().phoneme, "O");
}

TEST_F(SphinxMouthShapesTest, UnknownMouthShapeStopsTheBreakdown) {
	std::list<SphinxPhoneme> buffer = phonemeBuffer({{"XX", 1.0, 1.02, 1}});
	json phonemes = SphinxDriver::createBlankPhonemes();
	try {
		// "XX" is not one of the nine shape keys.
		SphinxDriver::breakDownPhonemes(buffer, false, FRAME, 1.0, phonemes, &logger);
		// Reached only if the breakdown returns instead of throwing.
		FAIL() << "no exception";
	} catch(const std::logic_error &e) {
		EXPECT_STREQ(e.what(), "Preston Blair mapping returned an unrecognized phoneme!");
	}
	// The exception is logged as an error under the logger's name before it reaches the caller.
	EXPECT_NE(capture.contents().find("ERROR: SphinxDriver: Caught exception during phoneme mapping!"), std::string::npos);
}
