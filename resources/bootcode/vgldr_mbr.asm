; VGLDR.mbr: its first sector followed by the second stage built to look for VGLDR.
    incbin "vgldr_mbr_sector.bin"
    incbin "vgldr_stage2.bin"
