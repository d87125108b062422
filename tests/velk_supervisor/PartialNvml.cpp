// An NVML library that has only its first functions, as an older driver's may:
// the supervisor must refuse it and name what is missing.
extern "C" {
int nvmlInit_v2() {
    return 0;
}
const char* nvmlErrorString(int) {
    return "partial";
}
}
