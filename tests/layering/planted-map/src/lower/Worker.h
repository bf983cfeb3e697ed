#pragma once
// Starts the workers. Main thread only, but its source never checks.

void startWorkers();
