#include "AudioPieceCutter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Kwimbly {

AudioPieceCutter::AudioPieceCutter(int sampleRate, int pieceSamples, double jumpToleranceSeconds) : sampleRate(sampleRate), jumpToleranceSeconds(jumpToleranceSeconds) {
	if(sampleRate <= 0 || pieceSamples <= 0) {
		throw std::invalid_argument("an audio piece needs a sample rate and samples");
	}
	piece.resize(pieceSamples);
}

void AudioPieceCutter::cut(const int16_t *samples, int count, double timestamp, const PieceTaker &take) {
	// The resampler may give no samples for a frame, whose time then tells
	// nothing about where the audio goes on.
	if(count <= 0) {
		return;
	}
	if(!anchored || std::fabs(timestamp - getCutUntil()) > jumpToleranceSeconds) {
		if(pieceFill > 0) {
			handOverPiece(take);
		}
		anchored = true;
		anchor = timestamp;
		samplesSinceAnchor = 0;
		pieceStartsRun = true;
	}
	while(count > 0) {
		int taken = std::min(count, (int)piece.size() - pieceFill);
		memcpy(piece.data() + pieceFill, samples, taken * sizeof(int16_t));
		pieceFill += taken;
		samplesSinceAnchor += taken;
		samples += taken;
		count -= taken;
		if(pieceFill == (int)piece.size()) {
			handOverPiece(take);
		}
	}
}

void AudioPieceCutter::drain(const PieceTaker &take) {
	if(pieceFill > 0) {
		handOverPiece(take);
	}
}

double AudioPieceCutter::getCutUntil() const {
	return anchored ? timeAfter(samplesSinceAnchor) : -std::numeric_limits<double>::infinity();
}

double AudioPieceCutter::timeAfter(int64_t samples) const {
	return anchor + (double)samples / sampleRate;
}

void AudioPieceCutter::handOverPiece(const PieceTaker &take) {
	int count = pieceFill;
	bool startsRun = pieceStartsRun;
	pieceFill = 0;
	pieceStartsRun = false;
	take(piece.data(), count, timeAfter(samplesSinceAnchor - count), startsRun);
}

} // namespace Kwimbly
