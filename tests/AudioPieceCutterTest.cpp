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

// A piece by the silence it starts with, the number of its first delivered
// sample (delivered samples are numbered from 1 in the order delivered, and
// silence is 0), its length, its time and whether it starts a run.
struct Piece {
	int silence;
	int firstSample;
	int samples;
	double timestamp;
	bool startsRun;
};

std::ostream &operator<<(std::ostream &stream, const Piece &piece) {
	return stream << "(" << piece.silence << " of silence, then sample " << piece.firstSample << ", " << piece.samples << " samples, at " << piece.timestamp << (piece.startsRun ? ", starts a run)" : ")");
}

AudioPieceCutter::PieceTaker recordPieces(std::vector<Piece> &pieces) {
	return [&pieces](const int16_t *samples, int count, double timestamp, bool startsRun) {
		int silence = 0;
		while(silence < count && samples[silence] == 0) {
			silence++;
		}
		for(int i = silence + 1; i < count; i++) {
			EXPECT_EQ(samples[i], samples[silence] + i - silence) << "the samples of the piece at " << timestamp << " s follow each other";
		}
		pieces.push_back({silence, silence < count ? samples[silence] : -1, count, timestamp, startsRun});
	};
}

void deliver(AudioPieceCutter &cutter, const std::vector<Delivery> &deliveries, const AudioPieceCutter::PieceTaker &take) {
	int16_t next = 1;
	for(const Delivery &delivery : deliveries) {
		std::vector<int16_t> samples(delivery.samples);
		for(int16_t &sample : samples) {
			sample = next++;
		}
		cutter.cut(samples.data(), delivery.samples, delivery.timestamp, take);
	}
}

// The pieces of audio cut on a grid from the origin given.
std::vector<Piece> cut(const std::vector<Delivery> &deliveries, bool drain, double origin = 0.0) {
	AudioPieceCutter cutter(SAMPLE_RATE, PIECE_SAMPLES, JUMP_TOLERANCE_SECONDS);
	std::vector<Piece> pieces;
	AudioPieceCutter::PieceTaker take = recordPieces(pieces);
	cutter.setGridOrigin(origin, take);
	deliver(cutter, deliveries, take);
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

// Full pieces of audio from the given sample and time on, the first starting a run.
std::vector<Piece> fullPieces(int count, int firstSample, double timestamp) {
	std::vector<Piece> pieces;
	for(int i = 0; i < count; i++) {
		pieces.push_back({0, firstSample + i * PIECE_SAMPLES, PIECE_SAMPLES, timestamp + i * PIECE_SAMPLES / (double)SAMPLE_RATE, i == 0});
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
		EXPECT_EQ(actual[i].silence, expected[i].silence) << actual[i];
		EXPECT_EQ(actual[i].firstSample, expected[i].firstSample) << actual[i];
		EXPECT_EQ(actual[i].samples, expected[i].samples) << actual[i];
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
	std::vector<Piece> expected = fullPieces(7, 1, 0.0);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectPieces(cut(c.deliveries, false), expected);
		expectPieces(cut(c.deliveries, true), joined(expected, {{0, 1121, 48, 0.07, false}}));
	}
}

// The grid's origin is where the video starts (here 0.1 s): the audio before
// it is left out, and audio that starts after it, first or after a jump,
// starts on the grid, with silence before it from its piece's start, so that
// the same voice at the same times gives the same pieces wherever the
// container lets its audio start.
TEST(AudioPieceCutter, CutsOnAGridFromTheOrigin) {
	struct Case {
		std::string name;
		std::vector<Delivery> deliveries;
		std::vector<Piece> pieces;
	};
	const std::vector<Case> cases = {
		{"audio that starts at the origin", {{800, 0.1}}, fullPieces(5, 1, 0.1)},
		// An encoder's priming, played before the video (MPEG-TS, Matroska).
		{"audio that starts before the origin", {{2400, 0.0}}, fullPieces(5, 1601, 0.1)},
		{"a frame that ends before the origin, then one across it", {{1000, 0.0}, {1000, 0.0625}},
			joined(fullPieces(2, 1601, 0.1), {{0, 1921, 80, 0.12, false}})},
		// A recording that leaves out the packet straddling the start.
		{"audio that starts in the first piece", {{800, 0.109}},
			{{144, 1, 160, 0.1, true}, {0, 17, 160, 0.11, false}, {0, 177, 160, 0.12, false}, {0, 337, 160, 0.13, false}, {0, 497, 160, 0.14, false}, {0, 657, 144, 0.15, false}}},
		{"audio that starts in a later piece", {{400, 0.605}},
			{{80, 1, 160, 0.6, true}, {0, 81, 160, 0.61, false}, {0, 241, 160, 0.62, false}}},
		{"a jump after the first run", {{800, 0.1}, {400, 0.3055}},
			joined(fullPieces(5, 1, 0.1), {{88, 801, 160, 0.3, true}, {0, 873, 160, 0.31, false}, {0, 1033, 160, 0.32, false}, {0, 1193, 8, 0.33, false}})},
		{"a jump back to before the origin", {{800, 0.1}, {400, 0.09}},
			joined(fullPieces(5, 1, 0.1), {{0, 961, 160, 0.1, true}, {0, 1121, 80, 0.11, false}})},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectPieces(cut(c.deliveries, true, 0.1), c.pieces);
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
			joined(joined(fullPieces(6, 1, 0.0), {{0, 961, 40, 0.06, false}}), joined(fullPieces(2, 1001, 0.5), {{0, 1321, 80, 0.52, false}}))},
		{"a gap just over the tolerance", {{1000, 0.0}, {400, 0.0625 + 0.0151}},
			joined(joined(fullPieces(6, 1, 0.0), {{0, 961, 40, 0.06, false}}), {{122, 1001, 160, 0.07, true}, {0, 1039, 160, 0.08, false}, {0, 1199, 160, 0.09, false}, {0, 1359, 42, 0.1, false}})},
		{"audio that goes back", {{1000, 0.0}, {400, 0.03}},
			joined(joined(fullPieces(6, 1, 0.0), {{0, 961, 40, 0.06, false}}), joined(fullPieces(2, 1001, 0.03), {{0, 1321, 80, 0.05, false}}))},
		{"a jump where a piece ends", {{960, 0.0}, {400, 1.0}},
			joined(fullPieces(6, 1, 0.0), joined(fullPieces(2, 961, 1.0), {{0, 1281, 80, 1.02, false}}))},
		{"a run that starts with a short piece", {{100, 0.0}, {100, 2.0}, {60, 2.00625}},
			{{0, 1, 100, 0.0, true}, {0, 101, 160, 2.0, true}}},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		expectPieces(cut(c.deliveries, true), c.pieces);
	}
}

// Audio may come before the video's first frame tells the origin: it waits,
// a drain notice with it, and is cut as if the origin had been known.
TEST(AudioPieceCutter, HoldsAudioUntilTheOriginIsKnown) {
	const std::vector<Delivery> deliveries = {{1000, 0.0}, {1000, 0.0625}, {300, 0.1875}};
	AudioPieceCutter cutter(SAMPLE_RATE, PIECE_SAMPLES, JUMP_TOLERANCE_SECONDS);
	std::vector<Piece> pieces;
	AudioPieceCutter::PieceTaker take = recordPieces(pieces);
	EXPECT_FALSE(cutter.getIsHoldingAudio());
	deliver(cutter, deliveries, take);
	cutter.drain(take);
	EXPECT_TRUE(pieces.empty());
	EXPECT_TRUE(cutter.getIsHoldingAudio());
	EXPECT_FALSE(cutter.getHasGridOrigin());
	EXPECT_EQ(cutter.getCutUntil(), -std::numeric_limits<double>::infinity());

	cutter.setGridOrigin(0.1, take);
	EXPECT_FALSE(cutter.getIsHoldingAudio());
	EXPECT_TRUE(cutter.getHasGridOrigin());
	expectPieces(pieces, cut(deliveries, true, 0.1));
	size_t handedOver = pieces.size();
	cutter.setGridOrigin(0.0, take);
	EXPECT_EQ(pieces.size(), handedOver) << "the first origin holds";
}

TEST(AudioPieceCutter, TellsWhereTheAudioCutSoFarEnds) {
	AudioPieceCutter cutter(SAMPLE_RATE, PIECE_SAMPLES, JUMP_TOLERANCE_SECONDS);
	int handedOver = 0;
	AudioPieceCutter::PieceTaker take = [&](const int16_t *, int, double, bool) { handedOver++; };
	cutter.setGridOrigin(0.0, take);
	EXPECT_EQ(cutter.getCutUntil(), -std::numeric_limits<double>::infinity());
	cutter.drain(take);
	EXPECT_EQ(handedOver, 0) << "nothing begun, nothing to drain";

	std::vector<int16_t> samples(1000, 1);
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
