#include "DisplayOrientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Kwimbly::DisplayOrientation;

namespace {

const int32_t ONE = 1 << 16;
// The third column's last number: 1.0 in the library's 2.30 fixed point.
const int32_t W_ONE = 1 << 30;

// The 2x2 part as the library lays it out: (x, y) goes to
// (x * a + y * c, x * b + y * d).
std::vector<int32_t> matrix(int32_t a, int32_t b, int32_t c, int32_t d) {
	return {a, b, 0, c, d, 0, 0, 0, W_ONE};
}

// A picture of 3x2 pixels, numbered row by row from 1; each channel differs,
// so that a turn that mixed up channels or bytes would show.
cv::Mat numbered(const std::vector<std::vector<int>> &rows) {
	cv::Mat image((int)rows.size(), (int)rows[0].size(), CV_8UC3);
	for(int y = 0; y < image.rows; y++) {
		for(int x = 0; x < image.cols; x++) {
			int n = rows[(size_t)y][(size_t)x];
			image.at<cv::Vec3b>(y, x) = cv::Vec3b((uchar)n, (uchar)(10 * n), (uchar)(255 - n));
		}
	}
	return image;
}

std::string show(const cv::Mat &image) {
	std::string text;
	for(int y = 0; y < image.rows; y++) {
		for(int x = 0; x < image.cols; x++) {
			text += std::to_string(image.at<cv::Vec3b>(y, x)[0]) + (x + 1 < image.cols ? " " : "");
		}
		text += y + 1 < image.rows ? " / " : "";
	}
	return text;
}

struct TurnCase {
	const char *name;
	std::vector<int32_t> displayMatrix;
	std::vector<std::vector<int>> displayed;
	const char *description;
};

} // namespace

// The stored picture is
//   1 2 3
//   4 5 6
// and each case is what a player shows for the matrix (ffprobe's rotation is
// counterclockwise: 90 for the matrix a phone held upright writes).
TEST(DisplayOrientation, TurnsAndFlipsThePictureAsTheDisplayMatrixSays) {
	const cv::Mat stored = numbered({{1, 2, 3}, {4, 5, 6}});
	std::vector<int32_t> quarterTurnMoved = matrix(0, -ONE, ONE, 0);
	quarterTurnMoved[7] = 3 * ONE;
	const std::vector<TurnCase> cases = {
		{"identity", matrix(ONE, 0, 0, ONE), {{1, 2, 3}, {4, 5, 6}}, "as stored"},
		{"mirrored left to right", matrix(-ONE, 0, 0, ONE), {{3, 2, 1}, {6, 5, 4}}, "mirrored left to right"},
		{"mirrored top to bottom", matrix(ONE, 0, 0, -ONE), {{4, 5, 6}, {1, 2, 3}}, "mirrored top to bottom"},
		{"rotation 180", matrix(-ONE, 0, 0, -ONE), {{6, 5, 4}, {3, 2, 1}}, "turned 180 degrees"},
		{"rotation 90 (counterclockwise)", matrix(0, -ONE, ONE, 0), {{3, 6}, {2, 5}, {1, 4}}, "turned 90 degrees counterclockwise"},
		{"rotation -90 (clockwise)", matrix(0, ONE, -ONE, 0), {{4, 1}, {5, 2}, {6, 3}}, "turned 90 degrees clockwise"},
		{"transpose", matrix(0, ONE, ONE, 0), {{1, 4}, {2, 5}, {3, 6}}, "turned 90 degrees clockwise and mirrored left to right"},
		{"anti-transpose", matrix(0, -ONE, -ONE, 0), {{6, 3}, {5, 2}, {4, 1}}, "turned 90 degrees counterclockwise and mirrored left to right"},
		{"rotation 90 with the picture moved back into view", quarterTurnMoved, {{3, 6}, {2, 5}, {1, 4}}, "turned 90 degrees counterclockwise"},
	};
	for(const TurnCase &c : cases) {
		SCOPED_TRACE(c.name);
		std::optional<DisplayOrientation> orientation = DisplayOrientation::fromDisplayMatrix(c.displayMatrix.data());
		ASSERT_TRUE(orientation.has_value());
		cv::Mat expected = numbered(c.displayed);
		EXPECT_EQ(orientation->displayedSize(stored.size()), expected.size());
		EXPECT_EQ(orientation->getIsAsStored(), std::string(c.name) == "identity");
		EXPECT_EQ(orientation->describe(), c.description);

		// Into a frame buffer of its own, as the decoder's: the turn must
		// fill that buffer, not one it allocated itself.
		cv::Mat displayed(expected.size(), CV_8UC3, cv::Scalar::all(99));
		const uchar *buffer = displayed.data;
		orientation->turn(stored, displayed);
		EXPECT_EQ(displayed.data, buffer);
		EXPECT_EQ(cv::norm(displayed, expected, cv::NORM_INF), 0.0) << show(displayed) << " instead of " << show(expected);
	}
}

// Such a matrix cannot be shown by turning the picture in steps of a quarter
// turn: the frames stay as stored.
TEST(DisplayOrientation, RefusesWhatIsNotAQuarterTurnOrAFlip) {
	struct Case {
		const char *name;
		std::vector<int32_t> displayMatrix;
	};
	// cos and sin of 30 degrees in 16.16 fixed point, as the library writes it.
	const int32_t cos30 = 56756, sin30 = 32768;
	std::vector<int32_t> perspective = matrix(ONE, 0, 0, ONE);
	perspective[2] = W_ONE / 1000;
	const std::vector<Case> cases = {
		{"30 degrees", matrix(cos30, -sin30, sin30, cos30)},
		{"twice the size", matrix(2 * ONE, 0, 0, 2 * ONE)},
		{"sheared", matrix(ONE, ONE, 0, ONE)},
		{"one axis dropped", matrix(ONE, 0, ONE, 0)},
		{"all zeros", std::vector<int32_t>(9, 0)},
		{"a perspective", perspective},
	};
	for(const Case &c : cases) {
		EXPECT_FALSE(DisplayOrientation::fromDisplayMatrix(c.displayMatrix.data()).has_value()) << c.name;
	}
}
