"""The simulated orvel studio package: only what the Maya worker's boot script imports."""
