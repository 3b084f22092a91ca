/*
 * Defines the tool's gflags with their defaults and help strings. RunTool parses them and the
 * modes read the FLAGS_ globals. Some are also written back during a run: SelectModel fills in the
 * model name, and dump_tensor can reset the text axis. These help strings are shown by gflags; the
 * tool's own usage text is kept separately in entry.cc.
 */
#include "flags.h"

DEFINE_string(model_file, "", "model file");
DEFINE_string(model_name, "", "model name");
// The value is passed to the runtime unchanged as opuCoreId.
DEFINE_int32(core_id, 0, "0 present any core, 1 for core 0, 2 for core 1, default is 0");
DEFINE_string(input_file, "",
              "Input file paths, separate by comma, each represents one input.The extension of "
              "files should be one of [jpg, JPG, jpeg, JPEG, png, PNG, bin, txt] (bin for binary "
              "such as image data, nv12 or yuv444 etc. txt for plain data such as image info )");
DEFINE_bool(
    enable_cls_post_process, false,
    "flag for classfication post process, only for ptq model now. Subcommand must be infer");
DEFINE_bool(enable_dump, false,
            "flag for dump infer output, The default is false. Subcommand must be infer");
// dump_tensor refuses any value other than "bin" or "txt".
DEFINE_string(dump_format, "bin",
              "output dump format, only support [bin, txt] The default is bin. Subcommand must be "
              "infer");
DEFINE_int32(dump_precision, 9,
             "Output dump precision for float32/float64 in txt file. Default is 9 decimal places.");
// dump_tensor rejects a negative value and, for the rest of the run, replaces one larger than a
// tensor's dimension count with 0.
DEFINE_int32(dump_txt_axis, 4,
             "The txt file of dump is expanded according to the specified axis; the default is 4, "
             "which means there is only one data per line(for 4-dimensional data); Subcommand "
             "must be perf, dump_format must be txt");
// When empty, RunTool still sets the profiler variable, to an empty value.
DEFINE_string(profile_path, "",
              "profile log path, set to get detail information of model execution.");
DEFINE_int32(frame_count, 200,
             "frame count for run loop, default 200, valid when perf_time is 0. Subcommand must "
             "be perf");
DEFINE_int32(perf_time, 0, "minute, perf time for run loop, default 0. Subcommand must be perf");
DEFINE_int32(thread_num, 1,
             "thread num for run loop, threadnum range:[0,8]. Subcommand must be perf");
DEFINE_string(unregister_op, "", "Unregister vantrel default op.");
// Pairs are separated by commas, and each symbol is looked up in the plug-ins of --plugin_dir,
// which must be set when this flag is.
DEFINE_string(register_op, "",
              "register op. For example: Softmax=Softmax_layer_creator; Softmax_layer_creator is a "
              "symbol of .so. Maybe you can set \"extern \"C\" \" when generate .so.");
DEFINE_string(plugin_dir, "",
              "plugin directory. When plugin \".so\" also contains dynamic link library, please "
              "set LD_LIBRARY_PATH.");
