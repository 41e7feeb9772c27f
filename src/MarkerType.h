#pragma once

#include <cstdint>

namespace Kwimbly {

// Left and Right are the performer's own sides, not the viewer's.
enum MarkerTypeEnum : int32_t {
	EyelidLeftTop = 0,
	EyelidLeftBottom = 1,
	EyelidRightTop = 2,
	EyelidRightBottom = 3,
	EyebrowLeftInner = 4,
	EyebrowLeftMiddle = 5,
	EyebrowLeftOuter = 6,
	EyebrowRightInner = 7,
	EyebrowRightMiddle = 8,
	EyebrowRightOuter = 9,
	LipsLeftCorner = 10,
	LipsLeftTop = 11,
	LipsLeftBottom = 12,
	LipsRightCorner = 13,
	LipsRightTop = 14,
	LipsRightBottom = 15,
	Jaw = 16,
	NoMarkerAssigned = 17
};

// One facial feature tracked as a marker point. Its printed name is the
// marker's key in the per-frame output and part of its tracker's log name.
class MarkerType {
public:
	MarkerType();
	MarkerType(MarkerTypeEnum type);
	MarkerType(const MarkerType &other);
	MarkerType &operator=(const MarkerType &other) = default;
	// "Unknown!" for a value outside the enumeration.
	const char *toString() const;
	static const char *toString(MarkerType markerType);
	static const char *toString(MarkerTypeEnum markerTypeEnum);

	MarkerTypeEnum type;
};

} // namespace Kwimbly
