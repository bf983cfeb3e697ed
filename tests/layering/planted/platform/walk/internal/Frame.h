// A header private to the walk.
#pragma once
