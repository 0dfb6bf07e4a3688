// Registers the compiled-in images and translations (":/resource/...").
// A static library's resources are only linked in when something refers to
// them, so every program using them calls this once before the first use.
#ifndef VELBROOK_RESOURCE_INIT_H
#define VELBROOK_RESOURCE_INIT_H

void InitVelbrookResources();

#endif
