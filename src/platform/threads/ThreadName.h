#pragma once
// Names the calling thread, so that a debugger, `top -H` and a crash report say what each thread
// is. Linux keeps the first 15 bytes; names are short and lead with "hw.".

namespace harkwell {

class ThreadName {
public:
    static void set(const char* name);
};

}  // namespace harkwell
