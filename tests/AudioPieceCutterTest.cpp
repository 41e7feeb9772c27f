#include "AudioPieceCutter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using Kwimbly::AudioPieceCutter;

namespace {

const int SAMPLE_RATE = 16000;
const int PIECE_SAMPLES = 160;
const double JUMP_TOLERANCE_SECONDS = 0.015;

struct Delivery {
	int samples;
	double timestamp;
};

// A piece by the number of its first sample among all delivered (each sample
// holds its own number), its length, its time and whether it starts a run.
struct Piece {
	int firstSample;
	int samples;
	double timestamp;
	bool startsRun;
};

std::ostream &operator<<(std::ostream &stream, const Piece &piece) {
	return stream << "(sample " << piece.firstSample << ", " << piece.samples << " samples, at " << piece.timestamp << (piece.startsRun ? ", starts a run)" : ")");
}

// Every sample numbered in the order delivered, so that a piece shows which
// samples it holds.
std::vector<Piece> cut(const std::vector<Delivery> &deliveries, bool drain) {
	AudioPieceCutter cutter(SAMPLE_RATE, PIECE_SAMPLES, JUMP_TOLERANCE_SECONDS);
	std::vector<Piece> pieces;
	AudioPieceCutter::PieceTaker take = [&](const int16_t *samples, int count, double timestamp, bool startsRun) {
		for(int i = 1; i < count; i++) {
			EXPECT_EQ(samples[i], samples[0] + i) << "the samples of the piece at " << timestamp << " s follow each other";
		}
		pieces.push_back({count > 0 ? samples[0] : -1, count, timestamp, startsRun});
	};
	int16_t next = 0;
	for(const Delivery &delivery : deliveries) {
		std::vector<int16_t> samples(delivery.samples);
		for(int16_t &sample : samples) {
			sample = next++;
		}
		cutter.cut(samples.data(), delivery.samples, delivery.timestamp, take);
	}
	if(drain) {
		cutter.drain(take);
	}
	return pieces;
}

// Deliveries of the given sizes, each timed exactly where the one before it ends.
std::vector<Delivery> continuous(const std::vector<int> &sizes) {
	std::vector<Delivery> deliveries;
	int at = 0;
	for(int size : sizes) {
		deliveries.push_back({size, (double)at / SAMPLE_RATE});
		at += size;
	}
	return deliveries;
}

// Full pieces from the given sample and time on, the first starting a run.
std::vector<Piece> fullPieces(int count, int firstSample, double timestamp) {
	std::vector<Piece> pieces;
	for(int i = 0; i < count; i++) {
		pieces.push_back({firstSample + i * PIECE_SAMPLES, PIECE_SAMPLES, timestamp + i * PIECE_SAMPLES / (double)SAMPLE_RATE, i == 0});
	}
	return pieces;
}

std::vector<Piece> joined(std::vector<Piece> first, const std::vector<Piece> &second) {
	first.insert(first.end(), second.begin(), second.end());
	return first;
}

void expectPieces(const std::vector<Piece> &actual, const std::vector<Piece> &expected) {
	ASSERT_EQ(actual.size(), expected.size());
	for(size_t i = 0; i < actual.size(); i++) {
		SCOPED_TRACE("piece " + std::to_string(i));
		EXPECT_EQ(actual[i].firstSample, expected[i].firstSample);
		EXPECT_EQ(actual[i].samples, expected[i].samples);
		EXPECT_NEAR(actual[i].timestamp, expected[i].timestamp, 1e-9) << actual[i];
		EXPECT_EQ(actual[i].startsRun, expected[i].startsRun) << actual[i];
	}
}

} // namespace

// The same audio in any packets gives the same pieces, timed by their
// samples: 1168 samples make seven pieces, and the 48 left wait for more
// audio, or for the drain.
TEST(AudioPieceCutter, CutsTheSamePiecesWhateverTheFramesTheAudioCameIn) {
	struct Case {
		std::string name;
		std::vector<Delivery> deliveries;
	};
	const std::vector<Case> cases = {
		{"one frame", continuous({1168})},
		{"a long frame, then a short one", continuous({1024, 144})},
		{"a short frame, then a long one", continuous({144, 1024})},
		{"frames of odd sizes", continuous({1, 159, 161, 7, 320, 500, 20})},
		{"frames of one sample", continuous(std::vector<int>(1168, 1))},
		// As Matroska stores them.
		{"times rounded to the millisecond", {{1000, 0.0}, {100, 0.063}, {68, 0.069}}},
		// As a live capture's clock may give them.
		{"times off by up to the tolerance", {{1000, 0.0}, {100, 0.0625 + 0.0149}, {68, 0.06875 - 0.0149}}},
		{"a frame without samples, at any time", {{1024, 0.0}, {0, 7.5}, {144, 0.064}}},
	};
	std::vector<Piece> expected = fullPieces(7, 0, 0.0);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectPieces(cut(c.deliveries, false), expected);
		expectPieces(cut(c.deliveries, true), joined(expected, {{1120, 48, 0.07, false}}));
	}
}

// Where the audio jumps, the piece begun is handed over short, and the audio
// after the jump is timed from its own time on. Audio that goes on at its
// first sample after a drain continues the run.
TEST(AudioPieceCutter, PiecesDoNotSpanAJump) {
	struct Case {
		std::string name;
		std::vector<Delivery> deliveries;
		std::vector<Piece> pieces;
	};
	const std::vector<Case> cases = {
		{"a gap", {{1000, 0.0}, {400, 0.5}},
			joined(joined(fullPieces(6, 0, 0.0), {{960, 40, 0.06, false}}), joined(fullPieces(2, 1000, 0.5), {{1320, 80, 0.52, false}}))},
		{"a gap just over the tolerance", {{1000, 0.0}, {400, 0.0625 + 0.0151}},
			joined(joined(fullPieces(6, 0, 0.0), {{960, 40, 0.06, false}}), joined(fullPieces(2, 1000, 0.0776), {{1320, 80, 0.0976, false}}))},
		{"audio that goes back", {{1000, 0.0}, {400, 0.03}},
			joined(joined(fullPieces(6, 0, 0.0), {{960, 40, 0.06, false}}), joined(fullPieces(2, 1000, 0.03), {{1320, 80, 0.05, false}}))},
		{"a jump where a piece ends", {{960, 0.0}, {400, 1.0}},
			joined(fullPieces(6, 0, 0.0), joined(fullPieces(2, 960, 1.0), {{1280, 80, 1.02, false}}))},
		{"a run that starts with a short piece", {{100, 0.0}, {100, 2.0}, {60, 2.00625}},
			{{0, 100, 0.0, true}, {100, 160, 2.0, true}}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectPieces(cut(c.deliveries, true), c.pieces);
	}
}

TEST(AudioPieceCutter, TellsWhereTheAudioCutSoFarEnds) {
	AudioPieceCutter cutter(SAMPLE_RATE, PIECE_SAMPLES, JUMP_TOLERANCE_SECONDS);
	int handedOver = 0;
	AudioPieceCutter::PieceTaker take = [&](const int16_t *, int, double, bool) { handedOver++; };
	EXPECT_EQ(cutter.getCutUntil(), -std::numeric_limits<double>::infinity());
	cutter.drain(take);
	EXPECT_EQ(handedOver, 0) << "nothing begun, nothing to drain";

	std::vector<int16_t> samples(1000, 0);
	cutter.cut(samples.data(), 1000, 2.0, take);
	EXPECT_EQ(handedOver, 6);
	// The piece begun counts: its samples have arrived.
	EXPECT_DOUBLE_EQ(cutter.getCutUntil(), 2.0625);
	cutter.drain(take);
	EXPECT_EQ(handedOver, 7);
	cutter.drain(take);
	EXPECT_EQ(handedOver, 7) << "the piece begun is handed over once";
	EXPECT_DOUBLE_EQ(cutter.getCutUntil(), 2.0625);
}
