// The viewer program: Tilvex FILE.tvx
#include "Tilvex/Viewer/ViewerStartUp.h"

int main(int argc, char** argv) { return ViewerMain(argc, argv); }
