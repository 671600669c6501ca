// (to be written)
#include "win/winmain.h"
int WinMain(win::HINSTANCE, win::HINSTANCE, char*, int) { return 0; }
