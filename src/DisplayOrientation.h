#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace Kwimbly {

// Phones store portrait video as landscape pictures and tell players, with a
// display matrix, to turn them (and cameras that mirror, to flip them). The
// face tracker needs the face as a player shows it: upright. A display matrix
// that is a quarter turn or a flip comes down to a transpose followed by a
// horizontal and/or a vertical flip of the stored picture.
class DisplayOrientation {
public:
	// Pictures shown as stored.
	DisplayOrientation() = default;

	// The matrix as the media library keeps it: nine numbers, row by row, the
	// 2x2 part in 16.16 fixed point, mapping a stored point (x, y) to
	// (x * m[0] + y * m[3] + m[6], x * m[1] + y * m[4] + m[7]) in picture
	// coordinates whose y grows downwards. Nothing where the matrix is not a
	// quarter turn or a flip (an odd angle, a scale, a perspective).
	static std::optional<DisplayOrientation> fromDisplayMatrix(const int32_t matrix[9]);

	bool getIsAsStored() const;
	cv::Size displayedSize(cv::Size storedSize) const;
	// The displayed image must already have the displayed size and the
	// stored image's type: it is written in place, never reallocated.
	void turn(const cv::Mat &stored, cv::Mat displayed) const;
	// How a player shows the stored pictures, for messages.
	std::string describe() const;

private:
	bool transposed = false;
	bool flippedHorizontally = false;
	bool flippedVertically = false;
};

} // namespace Kwimbly
