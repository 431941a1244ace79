// This page shows only that it isn't available in this version yet; it runs nothing.
