// A stand-in for exiftool that does nothing but print a 40-tag answer, so
// that bench/metadata.sh measures what loadMetadata adds to starting a child.

#include <unistd.h>

#include <cstring>

namespace {

// The answer holds exactly 40 keys, and metadata_bench stops unless loadMetadata returns 40
// entries, so adding or dropping a key means changing that check too. The raw string keeps its
// line breaks, including the one after the closing bracket.
constexpr char kAnswer[] = R"json([{
  "SourceFile": "photo.jpg",
  "ExifToolVersion": 12.57,
  "FileName": "photo.jpg",
  "Directory": ".",
  "FileSize": "2.9 kB",
  "FileModifyDate": "2023:06:01 12:00:00+00:00",
  "FileAccessDate": "2023:06:01 12:00:00+00:00",
  "FileInodeChangeDate": "2023:06:01 12:00:00+00:00",
  "FilePermissions": "-rw-r--r--",
  "FileType": "JPEG",
  "FileTypeExtension": "jpg",
  "MIMEType": "image/jpeg",
  "ExifByteOrder": "Big-endian (Motorola, MM)",
  "Make": "NIKON CORPORATION",
  "Model": "NIKON D100",
  "Orientation": "Horizontal (normal)",
  "XResolution": 300,
  "YResolution": 300,
  "ResolutionUnit": "inches",
  "Software": "Adobe Photoshop CS3 Windows",
  "ModifyDate": "2008:05:09 14:00:32",
  "ExposureTime": "1/125",
  "FNumber": 5.6,
  "ExposureProgram": "Program AE",
  "ISO": 200,
  "DateTimeOriginal": "2004:05:22 09:32:21",
  "CreateDate": "2004:05:22 09:32:21",
  "OffsetTimeOriginal": "+02:00",
  "SubSecTime": 70,
  "SubSecTimeOriginal": 70,
  "SubSecTimeDigitized": 70,
  "Flash": "No Flash",
  "FocalLength": "50.0 mm",
  "ImageWidth": 320,
  "ImageHeight": 240,
  "ImageSize": "320x240",
  "Megapixels": 0.077,
  "SubSecCreateDate": "2004:05:22 09:32:21.70",
  "SubSecDateTimeOriginal": "2004:05:22 09:32:21.70+02:00",
  "SubSecModifyDate": "2008:05:09 14:00:32.70"
}]
)json";

}  // namespace

int main() {
  const char* data = kAnswer;
  // strlen stops before the terminating NUL, so that byte never reaches the reader of the JSON.
  std::size_t left = std::strlen(kAnswer);
  // A write may take only part of the text, for instance into a nearly full pipe, so each pass
  // sends what is left.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    // Zero counts as failure as well, since retrying without progress could loop forever.
    if (n <= 0) {
      return 1;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}
