#!/usr/bin/env python3
"""Counts guest instructions between bench_mark() calls in a single-step
execution trace (one translation block per instruction) read from stdin."""
import re
import sys

N = 1000
LABELS = {
    (1, 2): "kmalloc(64)+kfree pair",
    (2, 3): "kmalloc(64), 1000 live",
    (3, 4): "kfree(64), 1000 live",
    (4, 5): "alloc_pages+__free_pages order 0",
    (5, 6): "alloc_pages+__free_pages order 3",
    (6, 7): "kmem_cache_alloc+free (kmalloc-64)",
    (7, 8): "(holding one page of each order)",
    (8, 9): "alloc+free order 0, buddy block at hand",
    (9, 10): "alloc+free order 3, buddy block at hand",
}

count = 0
marks = []
for line in sys.stdin:
    if not line.startswith("Trace "):
        continue
    count += 1
    if line.rstrip().endswith(" bench_mark"):
        marks.append(count)
for i in range(len(marks) - 1):
    label = LABELS.get((i + 1, i + 2), f"{i + 1}-{i + 2}")
    print(f"{label:40s} {(marks[i + 1] - marks[i]) / N:8.1f} instructions per iteration")
print(f"total traced instructions: {count}")
