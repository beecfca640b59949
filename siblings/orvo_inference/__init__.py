"""Language-model plumbing: prompt builders, invokers and request processors."""
