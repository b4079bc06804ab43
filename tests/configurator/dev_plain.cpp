// A controller driver with none of the optional functions: listed under its
// file name, configured without a call.

extern "C" __attribute__((visibility("default"))) int DEV_Plain()
{
    return 1;
}
