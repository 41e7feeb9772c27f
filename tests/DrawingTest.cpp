/*
 * Tests the drawing and conversion helpers in Utilities: time-interval comparison, the cross
 * marker, shadowed text and its measured size, rotated-rectangle outlines, and colors and points
 * read from or written to JSON. Each test is a table of cases run in a loop, with SCOPED_TRACE
 * naming the failing case. The pixel tests draw on a black image from blankImage, so any lit pixel
 * came from the call under test. Expected pixels come either from a predicate or from drawing the
 * same thing with OpenCV directly. Refused input goes through invalidArgumentMessage, so the table
 * can compare the full message text against the constants below.
 */
#include "Utilities.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Kwimbly;

namespace {

// These are the exact texts Utilities throws. The tests compare whole strings, so any change of
// wording fails them.
const char *const REVERSED_INTERVAL = "Cannot perform time comparison if startTime comes after endTime.";
const char *const COLOR_SHAPE = "jsonArray must be an array with three ints";
const char *const COLOR_ELEMENT = "color scalar must be three ints between 0-255, but jsonArray contains an element which is not a valid number";
const char *const POINT_SHAPE = "jsonArray must be an array with three numbers";
const char *const POINT_ELEMENT = "Point3d must be an array of three numbers, but jsonArray contains an element which is not a valid number";

// Any other exception type escapes and fails the calling test.
std::string invalidArgumentMessage(const std::function<void()> &call) {
	// The fallback "<nothing thrown>" equals none of the expected messages, so a call that wrongly
	// returns fails the comparison instead of passing silently.
	try {
		call();
	} catch(const std::invalid_argument &e) {
		return e.what();
	}
	return "<nothing thrown>";
}

// Three 8-bit channels, all zero, 60x60 unless the caller gives another size.
cv::Mat blankImage(int rows = 60, int cols = 60) {
	return cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(0));
}

} // namespace

// ---------------------------------------------------------------------------
// Time intervals

TEST(DrawingTimeInterval, FieldsAreIndependentTests) {
	// The five flags are checked one by one because they are not exclusive. For example, A = [-1,
	// 2] covering B = [0, 1] is before, during and after all at once.
	struct Case {
		std::string name;
		double aStart, aEnd, bStart, bEnd;
		bool endsBefore, before, during, after, startsAfter;
	};
	// Touching ends count as overlap. A = [0, 1] and B = [1, 2] is "before" and "during" but not
	// "ends before". Ending before needs a real gap, as in [-2, -1] against [0, 1]. In the same
	// way, "starts after" stays false when A starts exactly where B ends.
	const std::vector<Case> cases = {
		{"A ends where B starts", 0, 1, 1, 2, false, true, true, false, false},
		{"A starts where B ends", 2, 3, 0, 2, false, false, false, true, false},
		{"zero-length A inside B", 0.5, 0.5, 0, 1, false, false, true, false, false},
		{"zero-length B inside A", 0, 2, 1, 1, false, true, true, true, false},
		{"A inside B", 0.2, 0.8, 0, 1, false, false, true, false, false},
		{"A equals B", 0, 1, 0, 1, false, false, true, false, false},
		{"A straddles B's start", -1, 0.5, 0, 1, false, true, true, false, false},
		{"A straddles B's end", 0.5, 1.5, 0, 1, false, false, true, true, false},
		{"A covers B", -1, 2, 0, 1, false, true, true, true, false},
		{"A well before B", -2, -1, 0, 1, true, true, false, false, false},
		{"A well after B", 3, 4, 0, 1, false, false, false, true, true},
	};
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TimeIntervalComparison comparison = Utilities::timeIntervalCompare(c.aStart, c.aEnd, c.bStart, c.bEnd);
		EXPECT_EQ(comparison.doesAEndBeforeB, c.endsBefore);
		EXPECT_EQ(comparison.doesAOccurBeforeB, c.before);
		EXPECT_EQ(comparison.doesAOccurDuringB, c.during);
		EXPECT_EQ(comparison.doesAOccurAfterB, c.after);
		EXPECT_EQ(comparison.doesAStartAfterB, c.startsAfter);
	}
}

TEST(DrawingTimeInterval, ReversedIntervalThrows) {
	struct Case {
		double aStart, aEnd, bStart, bEnd;
	};
	// The reversal may be in either interval. Even a reversal of 1e-9 is refused, so the check has
	// no tolerance.
	const std::vector<Case> cases = {
		{2, 1, 0, 5},
		{2, 1, 5, 0},
		{0, 1, 3, 2},
		{0, -1e-9, 0, 0},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(invalidArgumentMessage([&] { Utilities::timeIntervalCompare(c.aStart, c.aEnd, c.bStart, c.bEnd); }), REVERSED_INTERVAL)
			<< "A = [" << c.aStart << ", " << c.aEnd << "], B = [" << c.bStart << ", " << c.bEnd << "]";
	}
}

// ---------------------------------------------------------------------------
// Cross marker

TEST(DrawingCrossMarker, DrawsAnUprightCrossAtRoundedPositions) {
	// columnX, columnTop and columnBottom place the vertical arm. rowY, rowLeft and rowRight place
	// the horizontal arm. All bounds are inclusive.
	struct Case {
		std::string name;
		cv::Point2d point;
		int halfLength, thickness;
		int columnX, columnTop, columnBottom;
		int rowY, rowLeft, rowRight;
		// Half the stroke width across each arm, and how far the anti-aliased
		// round caps may reach past the arm ends.
		int halfWidth, capSlack;
	};
	// Each arm end is rounded on its own, ties to even. In the second case x 11.5 gives column 12,
	// but 11.5 - 5 = 6.5 gives 6 and 11.5 + 5 = 16.5 gives 16, so the row spans 6..16. Likewise y
	// 20.5 gives row 20, while 15.5 and 25.5 give the column 16..26.
	const std::vector<Case> cases = {
		{"half pixels round to even", {10.5, 20}, 10, 1, 10, 10, 30, 20, 0, 20, 0, 0},
		{"odd half pixels round up", {11.5, 20.5}, 5, 1, 12, 16, 26, 20, 6, 16, 0, 0},
		{"whole pixels", {30, 30}, 4, 1, 30, 26, 34, 30, 26, 34, 0, 0},
		{"marker overlay stroke", {30, 30}, 10, 2, 30, 20, 40, 30, 20, 40, 1, 1},
	};
	const cv::Scalar green(0, 255, 0);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		cv::Mat image = blankImage();
		Utilities::drawCrossMarker(image, c.point, green, c.halfLength, c.thickness);

		std::vector<cv::Mat> channels;
		cv::split(image, channels);
		// The color is pure green, so only channel 1 may change. Any value in blue or red would
		// mean the components landed in the wrong channels.
		EXPECT_EQ(cv::countNonZero(channels[0]), 0);
		EXPECT_EQ(cv::countNonZero(channels[2]), 0);

		auto inVertical = [&](int x, int y, int slack) {
			return std::abs(x - c.columnX) <= c.halfWidth && y >= c.columnTop - slack && y <= c.columnBottom + slack;
		};
		auto inHorizontal = [&](int x, int y, int slack) {
			return std::abs(y - c.rowY) <= c.halfWidth && x >= c.rowLeft - slack && x <= c.rowRight + slack;
		};
		int wronglyDark = 0, wronglyLit = 0;
		for(int y = 0; y < image.rows; y++) {
			for(int x = 0; x < image.cols; x++) {
				// The threshold of 128 lets faint anti-aliased fringes count as dark, so only
				// solidly drawn pixels are judged.
				bool lit = channels[1].at<uchar>(y, x) >= 128;
				// Slack 0 here: every pixel of the nominal arm must be lit. Slack applies only
				// when deciding what may be lit.
				if(!lit && (inVertical(x, y, 0) || inHorizontal(x, y, 0))) {
					wronglyDark++;
					ADD_FAILURE() << "dark at (" << x << ", " << y << ")";
				}
				if(lit && !inVertical(x, y, c.capSlack) && !inHorizontal(x, y, c.capSlack)) {
					wronglyLit++;
					ADD_FAILURE() << "lit at (" << x << ", " << y << ")";
				}
				// This return leaves the whole test body, so the remaining cases are skipped once
				// one case has produced more than five failures.
				if(wronglyDark + wronglyLit > 5) {
					return;
				}
			}
		}
	}
}

// ---------------------------------------------------------------------------
// Text

TEST(DrawingText, ShadowThenTextWithDerivedFontScaleAndThickness) {
	// The table's values match a font scale of 0.75 times scale (1.25 gives 0.9375). The
	// thicknesses match rounding the scale up (1.2 and 1.25 give 2, 2.5 gives 3). The shadow shift
	// matches offset times scale rounded away from zero (0.5 times -1 gives -1).
	struct Case {
		double scale, shadowOffsetX, shadowOffsetY, shadowColorFactor;
		double expectedFontScale;
		int expectedThickness;
		cv::Point expectedShadowShift;
	};
	const std::vector<Case> cases = {
		{2.0, 1.0, 1.0, 0.1, 1.5, 2, {2, 2}},
		{1.2, 1.0, 1.0, 0.1, 0.9, 2, {1, 1}},
		// 1.25 x 2 = 2.5 rounds away from zero, where ties-to-even would give 2.
		{1.25, 1.0, 2.0, 0.1, 0.9375, 2, {1, 3}},
		{2.5, 1.0, -1.0, 0.1, 1.875, 3, {3, -3}},
		{0.5, -1.0, 0.0, 0.5, 0.375, 1, {-1, 0}},
		{1.0, 0.0, 0.0, 0.5, 0.75, 1, {0, 0}},
	};
	const std::string text = "Kwimbly 29.97 fps";
	const cv::Point origin(30, 70);
	const cv::Scalar color(200, 100, 50);
	for(const Case &c : cases) {
		SCOPED_TRACE("scale " + std::to_string(c.scale));
		cv::Mat actual = blankImage(120, 500);
		Utilities::drawText(actual, text, origin, color, c.scale, c.shadowOffsetX, c.shadowOffsetY, c.shadowColorFactor);

		cv::Mat expected = blankImage(120, 500);
		// The shadow color is the text color scaled per channel by the factor. With factor 0.1,
		// (200, 100, 50) becomes (20, 10, 5).
		cv::Scalar shadowColor = color * c.shadowColorFactor;
		// The shadow is drawn first and the text over it. The exact comparison therefore also
		// fixes the order, because where the two overlap the text must win.
		cv::putText(expected, text, origin + c.expectedShadowShift, cv::FONT_HERSHEY_DUPLEX, c.expectedFontScale, shadowColor, c.expectedThickness, cv::LINE_AA, false);
		cv::putText(expected, text, origin, cv::FONT_HERSHEY_DUPLEX, c.expectedFontScale, color, c.expectedThickness, cv::LINE_AA, false);

		// This guards against a vacuous pass in which both images stayed black.
		EXPECT_GT(cv::countNonZero(expected.reshape(1)), 0);
		// An infinity norm of 0 demands that every channel of every pixel is equal.
		EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0);
	}
}

TEST(DrawingText, GetTextSizeMeasuresTheDrawnFont) {
	struct Case {
		double scale;
		double expectedFontScale;
		int expectedThickness;
	};
	const std::vector<Case> cases = {
		{1.0, 0.75, 1},
		{1.25, 0.9375, 2},
		{2.0, 1.5, 2},
		{2.5, 1.875, 3},
	};
	const std::string text = "Render 16.7ms";
	for(const Case &c : cases) {
		SCOPED_TRACE("scale " + std::to_string(c.scale));
		// It starts at -1 so that a getTextSize that never wrote the baseline would differ from
		// OpenCV's value.
		int expectedBaseline = -1;
		cv::Size expected = cv::getTextSize(text, cv::FONT_HERSHEY_DUPLEX, c.expectedFontScale, c.expectedThickness, &expectedBaseline);
		int baseline = -1;
		EXPECT_EQ(Utilities::getTextSize(text, c.scale, &baseline), expected);
		EXPECT_EQ(baseline, expectedBaseline);
	}
}

TEST(DrawingText, MeasuredBoxEnclosesTheDrawnText) {
	const std::string text = "Frame 1234: 16.7ms";
	const double scale = 1.25;
	const cv::Point origin(20, 60);
	cv::Mat image = blankImage(100, 400);
	// A shadow factor of 0 makes the shadow black on the black image, and offset 0 puts it under
	// the text, so only the text itself is visible.
	Utilities::drawText(image, text, origin, cv::Scalar(255, 255, 255), scale, 0.0, 0.0, 0.0);
	int baseline = 0;
	cv::Size size = Utilities::getTextSize(text, scale, &baseline);

	cv::Mat gray;
	cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
	// On a single-channel 8-bit image, boundingRect gives the box around the nonzero pixels, which
	// here is the drawn text.
	cv::Rect drawn = cv::boundingRect(gray);
	// Anti-aliasing may bleed a pixel or two past the nominal glyph box.
	cv::Rect box(origin.x - 2, origin.y - size.height - 2, size.width + 4, size.height + baseline + 4);
	// The intersection equals drawn only if the drawn pixels lie wholly inside the measured box.
	EXPECT_EQ(drawn & box, drawn) << "drawn " << drawn << ", measured " << box;
	EXPECT_NEAR(drawn.width, size.width, 4);
	EXPECT_NEAR(drawn.y, origin.y - size.height, 2);
}

// ---------------------------------------------------------------------------
// Rotated rectangle outline

TEST(DrawingRotatedRect, OutlineFollowsRoundedCorners) {
	// Returns a predicate for the one-pixel ring of an axis-aligned box, with all four bounds
	// inclusive.
	auto rectBorder = [](int left, int top, int right, int bottom) {
		return [=](int x, int y) {
			bool inside = x >= left && x <= right && y >= top && y <= bottom;
			return inside && (x == left || x == right || y == top || y == bottom);
		};
	};
	struct Case {
		std::string name;
		cv::RotatedRect rect;
		std::function<bool(int, int)> onOutline;
	};
	// A quarter turn swaps the sides, so 40x20 centred at (50, 40) covers x 40..60 and y 20..60.
	// Sides of 20√2 turned 45 degrees put the corners 20 pixels out along each axis, which gives
	// the outline |dx| + |dy| = 20.
	const std::vector<Case> cases = {
		{"upright", cv::RotatedRect({50, 40}, {40, 20}, 0), rectBorder(30, 30, 70, 50)},
		// Corners at x 30.5 and 71.5, y 30.5 and 50.5 round to even.
		{"half-pixel corners", cv::RotatedRect({51, 40.5}, {41, 20}, 0), rectBorder(30, 30, 72, 50)},
		{"quarter turn", cv::RotatedRect({50, 40}, {40, 20}, 90), rectBorder(40, 20, 60, 60)},
		{"diamond", cv::RotatedRect({50, 50}, {float(20 * std::sqrt(2.0)), float(20 * std::sqrt(2.0))}, 45),
		 [](int x, int y) { return std::abs(x - 50) + std::abs(y - 50) == 20; }},
		{"clipped at the image corner", cv::RotatedRect({5, 5}, {20, 20}, 0), rectBorder(-5, -5, 15, 15)},
	};
	const cv::Scalar color(10, 20, 30);
	for(const Case &c : cases) {
		SCOPED_TRACE(c.name);
		cv::Mat image = blankImage(100, 100);
		Utilities::drawRotatedRectOutline(image, c.rect, color, 1);
		int mismatches = 0;
		// Unlike the cross test, stopping at five mismatches only ends this case, and the loop
		// goes on to the next one.
		for(int y = 0; y < image.rows && mismatches < 5; y++) {
			for(int x = 0; x < image.cols && mismatches < 5; x++) {
				cv::Vec3b pixel = image.at<cv::Vec3b>(y, x);
				// The outline must carry the exact color with no anti-aliased pixels, and
				// everything off it must stay black.
				cv::Vec3b wanted = c.onOutline(x, y) ? cv::Vec3b(10, 20, 30) : cv::Vec3b(0, 0, 0);
				if(pixel != wanted) {
					mismatches++;
					ADD_FAILURE() << "at (" << x << ", " << y << "): " << pixel << ", expected " << wanted;
				}
			}
		}
	}
}

TEST(DrawingRotatedRect, ThicknessWidensEachEdge) {
	cv::Mat image = blankImage(100, 100);
	// Thickness 3 should light the nominal edge line and one pixel on each side of it, but not
	// three pixels away, as checked at 33, 27 and 73 below.
	Utilities::drawRotatedRectOutline(image, cv::RotatedRect({50, 40}, {40, 20}, 0), cv::Scalar(255, 255, 255), 3);
	auto lit = [&](int x, int y) { return image.at<cv::Vec3b>(y, x) != cv::Vec3b(0, 0, 0); };
	// Midpoints of the top, bottom, left and right edges.
	for(int dy = -1; dy <= 1; dy++) {
		EXPECT_TRUE(lit(50, 30 + dy));
		EXPECT_TRUE(lit(50, 50 + dy));
	}
	for(int dx = -1; dx <= 1; dx++) {
		EXPECT_TRUE(lit(30 + dx, 40));
		EXPECT_TRUE(lit(70 + dx, 40));
	}
	EXPECT_FALSE(lit(50, 33));
	EXPECT_FALSE(lit(50, 27));
	EXPECT_FALSE(lit(33, 40));
	EXPECT_FALSE(lit(73, 40));
}

// ---------------------------------------------------------------------------
// JSON conversions

TEST(DrawingJson, ScalarColorFromJSONArrayKeepsElementOrder) {
	struct Case {
		json value;
		cv::Scalar expected;
	};
	// Elements stay in order, the fourth component comes back as 0, and unsigned JSON integers are
	// accepted the same as signed ones.
	const std::vector<Case> cases = {
		{json::array({255, 0, 128}), cv::Scalar(255, 0, 128, 0)},
		{json::array({0, 0, 0}), cv::Scalar(0, 0, 0, 0)},
		{json::parse("[1, 2, 3]"), cv::Scalar(1, 2, 3, 0)},
		{json::array({255u, 255u, 255u}), cv::Scalar(255, 255, 255, 0)},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(Utilities::scalarColorFromJSONArray(c.value), c.expected) << c.value.dump();
	}
}

TEST(DrawingJson, ScalarColorFromJSONArrayRejects) {
	struct Case {
		std::string jsonText;
		const char *message;
	};
	// The shape error covers anything that is not an array of exactly three elements, and it wins
	// over element checks ("[1, 2]" reports shape). The element error covers non-integers (even
	// 128.0), values outside 0..255, booleans, strings, null and nested arrays.
	const std::vector<Case> cases = {
		{"[1, 2]", COLOR_SHAPE},
		{"[1, 2, 3, 4]", COLOR_SHAPE},
		{"[]", COLOR_SHAPE},
		{"{\"b\": 1, \"g\": 2, \"r\": 3}", COLOR_SHAPE},
		{"\"[1, 2, 3]\"", COLOR_SHAPE},
		{"7", COLOR_SHAPE},
		{"null", COLOR_SHAPE},
		{"[255, 0, 128.0]", COLOR_ELEMENT},
		{"[0.5, 0, 0]", COLOR_ELEMENT},
		{"[256, 0, 0]", COLOR_ELEMENT},
		{"[-1, 0, 0]", COLOR_ELEMENT},
		{"[0, 18446744073709551615, 0]", COLOR_ELEMENT},
		{"[true, 0, 0]", COLOR_ELEMENT},
		{"[0, \"12\", 0]", COLOR_ELEMENT},
		{"[0, 0, null]", COLOR_ELEMENT},
		{"[0, 0, [1]]", COLOR_ELEMENT},
	};
	for(const Case &c : cases) {
		json value = json::parse(c.jsonText);
		EXPECT_EQ(invalidArgumentMessage([&] { Utilities::scalarColorFromJSONArray(value); }), c.message) << c.jsonText;
	}
}

TEST(DrawingJson, ScalarColorFromJSONString) {
	EXPECT_EQ(Utilities::scalarColorFromJSONString("[10, 20, 30]"), cv::Scalar(10, 20, 30, 0));
	EXPECT_EQ(Utilities::scalarColorFromJSONString(" \n[0,255,0]\t"), cv::Scalar(0, 255, 0, 0));
	EXPECT_EQ(invalidArgumentMessage([] { Utilities::scalarColorFromJSONString("[10, 20]"); }), COLOR_SHAPE);
	EXPECT_EQ(invalidArgumentMessage([] { Utilities::scalarColorFromJSONString("[10, 20, 300]"); }), COLOR_ELEMENT);
	// Malformed text throws the JSON library's parse_error rather than invalid_argument.
	// Surrounding whitespace is accepted, but anything after the array is not.
	for(const char *malformed : {"", "blue", "[10, 20, 30", "[10, 20, 30] [1, 2, 3]", "[10, 20, 30],"}) {
		EXPECT_THROW(Utilities::scalarColorFromJSONString(malformed), json::parse_error) << malformed;
	}
}

TEST(DrawingJson, ScalarColorToJSONArrayTruncatesAndDropsTheFourthComponent) {
	// Components are truncated toward zero: 12.9 gives 12 and -0.5 gives 0. The fourth component
	// is dropped.
	json array = Utilities::scalarColorToJSONArray(cv::Scalar(12.9, -0.5, 255, 7));
	EXPECT_EQ(array, json::parse("[12, 0, 255]"));
	ASSERT_EQ(array.size(), 3u);
	for(const json &element : array) {
		EXPECT_TRUE(element.is_number_integer()) << element.dump();
	}
	EXPECT_EQ(Utilities::scalarColorToJSONArray(cv::Scalar(-3.7, 0.99, 254.999)), json::parse("[-3, 0, 254]"));
	// The round trip loses the alpha 255, which comes back as 0.
	EXPECT_EQ(Utilities::scalarColorFromJSONArray(Utilities::scalarColorToJSONArray(cv::Scalar(40, 80, 160, 255))), cv::Scalar(40, 80, 160, 0));
}

TEST(DrawingJson, Point3dFromJSONArray) {
	struct Case {
		std::string jsonText;
		cv::Point3d expected;
	};
	// Integers beyond 32 bits come back exactly, since 2^32 is representable as a double.
	const std::vector<Case> cases = {
		{"[0, -1.5, 2]", {0, -1.5, 2}},
		{"[1e3, 0.25, -7]", {1000, 0.25, -7}},
		{"[4294967296, -4294967296, 3]", {4294967296.0, -4294967296.0, 3}},
	};
	for(const Case &c : cases) {
		EXPECT_EQ(Utilities::point3dFromJSONArray(json::parse(c.jsonText)), c.expected) << c.jsonText;
	}
}

TEST(DrawingJson, Point3dFromJSONArrayRejects) {
	struct Case {
		std::string jsonText;
		const char *message;
	};
	// The split matches the color rules: a wrong shape is a shape error, and a non-number element
	// is an element error.
	const std::vector<Case> cases = {
		{"[0, 1]", POINT_SHAPE},
		{"[0, 1, 2, 3]", POINT_SHAPE},
		{"{\"x\": 0, \"y\": 1, \"z\": 2}", POINT_SHAPE},
		{"2.5", POINT_SHAPE},
		{"[0, \"1\", 2]", POINT_ELEMENT},
		{"[0, 1, true]", POINT_ELEMENT},
		{"[null, 1, 2]", POINT_ELEMENT},
		{"[[0], 1, 2]", POINT_ELEMENT},
	};
	for(const Case &c : cases) {
		json value = json::parse(c.jsonText);
		EXPECT_EQ(invalidArgumentMessage([&] { Utilities::point3dFromJSONArray(value); }), c.message) << c.jsonText;
	}
}
