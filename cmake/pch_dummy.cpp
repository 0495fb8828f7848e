// Carries the precompiled header shared by the tree.
