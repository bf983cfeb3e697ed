#pragma once
// Counts the workers. Main thread only, and checked.

int workers();
