// The tool's command-line flags (defined in flags.cc with their defaults).
#ifndef VRT_MODEL_EXEC_FLAGS_H_
#define VRT_MODEL_EXEC_FLAGS_H_

#include <gflags/gflags.h>

DECLARE_string(model_file);
// When the model file holds a single model and this is empty, SelectModel stores that model's name
// here.
DECLARE_string(model_name);
DECLARE_int32(core_id);
DECLARE_string(input_file);
DECLARE_bool(enable_cls_post_process);
DECLARE_bool(enable_dump);
DECLARE_string(dump_format);
DECLARE_int32(dump_precision);
// May be set to 0 during a dump when it exceeds a tensor's dimensions.
DECLARE_int32(dump_txt_axis);
DECLARE_string(profile_path);
DECLARE_int32(frame_count);
DECLARE_int32(perf_time);
DECLARE_int32(thread_num);
DECLARE_string(unregister_op);
DECLARE_string(register_op);
DECLARE_string(plugin_dir);

#endif  // VRT_MODEL_EXEC_FLAGS_H_
