#include "DisplayOrientation.h"

namespace Kwimbly {

namespace {

const int32_t FIXED_POINT_ONE = 1 << 16;

bool getIsUnitOrZero(int32_t value) {
	return value == 0 || value == FIXED_POINT_ONE || value == -FIXED_POINT_ONE;
}

} // namespace

std::optional<DisplayOrientation> DisplayOrientation::fromDisplayMatrix(const int32_t matrix[9]) {
	int32_t a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
	// The third column is the perspective; a turn or flip has none.
	if(matrix[2] != 0 || matrix[5] != 0) {
		return std::nullopt;
	}
	for(int32_t value : {a, b, c, d}) {
		if(!getIsUnitOrZero(value)) {
			return std::nullopt;
		}
	}
	DisplayOrientation orientation;
	if(a == 0 && d == 0 && b != 0 && c != 0) {
		// (x, y) goes to (y * c, x * b): the axes swap, and each is reversed
		// where its factor is negative.
		orientation.transposed = true;
		orientation.flippedHorizontally = c < 0;
		orientation.flippedVertically = b < 0;
		return orientation;
	}
	if(b == 0 && c == 0 && a != 0 && d != 0) {
		orientation.flippedHorizontally = a < 0;
		orientation.flippedVertically = d < 0;
		return orientation;
	}
	return std::nullopt;
}

bool DisplayOrientation::getIsAsStored() const {
	return !transposed && !flippedHorizontally && !flippedVertically;
}

cv::Size DisplayOrientation::displayedSize(cv::Size storedSize) const {
	return transposed ? cv::Size(storedSize.height, storedSize.width) : storedSize;
}

void DisplayOrientation::turn(const cv::Mat &stored, cv::Mat displayed) const {
	CV_Assert(displayed.size() == displayedSize(stored.size()) && displayed.type() == stored.type());
	// One pass where a flip alone or a transpose alone does it; a quarter
	// turn flips the transposed image in place.
	const cv::Mat *source = &stored;
	if(transposed) {
		cv::transpose(stored, displayed);
		source = &displayed;
	}
	if(flippedHorizontally && flippedVertically) {
		cv::flip(*source, displayed, -1);
	} else if(flippedHorizontally) {
		cv::flip(*source, displayed, 1);
	} else if(flippedVertically) {
		cv::flip(*source, displayed, 0);
	} else if(!transposed) {
		stored.copyTo(displayed);
	}
}

std::string DisplayOrientation::describe() const {
	if(!transposed) {
		if(flippedHorizontally && flippedVertically) {
			return "turned 180 degrees";
		}
		if(flippedHorizontally) {
			return "mirrored left to right";
		}
		return flippedVertically ? "mirrored top to bottom" : "as stored";
	}
	if(flippedHorizontally && flippedVertically) {
		return "turned 90 degrees counterclockwise and mirrored left to right";
	}
	if(flippedHorizontally) {
		return "turned 90 degrees clockwise";
	}
	return flippedVertically ? "turned 90 degrees counterclockwise" : "turned 90 degrees clockwise and mirrored left to right";
}

} // namespace Kwimbly
