// Input file readers: fill a model input tensor from a raw binary file, a
// text file of numbers, or a JPEG/PNG image resized and converted to the
// input's pixel format. Each reader allocates the tensor's memory with
// qxSysAllocCachedMem and flushes it for the accelerator.
#ifndef VRT_MODEL_EXEC_INPUT_READER_H_
#define VRT_MODEL_EXEC_INPUT_READER_H_

#include <cstdint>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <vector>

#include "qx_dnn.h"

namespace vrt_tool {

// Bytes per element as the tool counts them; -1 (with an error record) for
// S4, U4 and types past U64.
int GetElementSize(int32_t type);
// Height and width / channels of a shape: extents 1, 2 (3) for NHWC, 2, 3
// (1) for NCHW; any other layout is read as NHWC.
void GetTensorHW(const qxDNNTensorShape& shape, int32_t layout, int32_t* height, int32_t* width);
int32_t GetTensorC(const qxDNNTensorShape& shape, int32_t layout);

// The text after the last '.' of the path, or none without a '.'.
std::optional<std::string> get_file_extension(const std::string& path);

// Fills inputs[i] from files[i] for every file: the input's properties from
// the model, then the reader its extension and type pick. 0, -1 or the
// failing query's status, after an error record; an empty list is success.
int read_file(qxDNNTensor* inputs, const std::vector<std::string>& files, qxDNNModelHandle model);

// Splits --input_file into files; -1 after an error record when their
// number is not the model's input count.
int split_input_files(int32_t count, std::vector<std::string>& files);

// Fills the model's count inputs from --input_file, or, without it, queries
// their properties and allocates their memory unfilled. 0, -1 or a status.
int prepare_input_tensor(qxDNNTensor* inputs, qxDNNModelHandle model, int32_t count);

// Picks the reader for the file by its extension and the tensor's type,
// whose properties are set. 0, or -1 after an error record.
int read_input_file(const std::string& path, qxDNNTensor* tensor);

// A raw file of the input's valid or aligned size, counted in the element of
// the tensor's type. Where the input's alignedByteSize is more than those
// aligned bytes rounded up to 16 (what the allocation gives), the model reads
// a wider element (its alignedByteSize is the aligned elements at that width,
// exactly or rounded up to 16): both sizes are counted in that element and a
// file of another size is refused with QX_DNN_STATUS_BAD_ARGUMENT. An input
// of 8 bytes or fewer also takes a file counted in any wider element whose
// bytes fit in its alignedByteSize. Other refusals are -1.
int read_binary_file(const std::string& path, qxDNNTensor* tensor);
int read_txt_file(const std::string& path, qxDNNTensor* tensor);
int read_image_file(const std::string& path, qxDNNTensor* tensor);

// BGR image (even height and width) to NV12: the Y plane, then U and V
// interleaved, in an 8-bit one-channel image of 3/2 the rows. 0 or -1.
int bgr_to_nv12(const cv::Mat& bgr, cv::Mat& nv12);
// Splits rows x cols interleaved 3-byte pixels into three planes.
void nhwc_to_nchw(uint8_t* plane0, uint8_t* plane1, uint8_t* plane2, const uint8_t* pixels,
                  int64_t rows, int64_t cols);

// Allocates the tensor's memory at its aligned size without filling it
// (inputs of a run without input files), counted in the model's element
// where the model reads a wider one than the type's (see read_binary_file).
// 0 or the allocation's status.
int allocate_input_tensor(qxDNNTensor* tensor);

// The bytes of sysMem[0] that hold data: what the reader asked to allocate
// (the file's length, the Y plane of NV12_SEPARATE, N x element size for
// text, the image's bytes), not the allocation rounded up.
int64_t tensor_data_size(const qxDNNTensor& tensor);

// Frees the tensor's memory (both planes of NV12_SEPARATE).
void release_tensor(qxDNNTensor* tensor);

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_INPUT_READER_H_
