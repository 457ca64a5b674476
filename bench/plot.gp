# SPDX-License-Identifier: Apache-2.0
# gnuplot -e "dir='RESULTS_DIR'; low='2048'; high='600000'" bench/plot.gp
# Five panels from the report's data files: time against chain length, key
# size and padded file size, peak memory on large real certificates against
# its bound, and the key derivation against its floor. Writes dir/latest.png.
set terminal pngcairo noenhanced size 2400,520 font "DejaVu Sans,10"
set output dir."/latest.png"
set multiplot layout 1,5 title "karnovelt against openssl pkcs12 and certtool --to-p12 (median wall time; PBKDF2 iterations in the legend; on disk unless said)"
set grid
set key top left box opaque font ",9"
set logscale y
set ylabel "median time (ms)"
set format y "%g"
set yrange [1:20000]

set title "Time against chain length (RSA 2048, plain key)"
set xlabel "certificates in the chain"
set logscale x 2
set xtics (1, 2, 3, 4, 8, 16, 32)
plot dir."/plot-chain.dat" using 1:($3*1000) with linespoints lw 2 pt 7 title "karnovelt @".high, \
     ''                    using 1:($5*1000) with linespoints lw 2 pt 5 title "certtool @".high, \
     ''                    using 1:($2*1000) with linespoints lw 2 pt 9 title "karnovelt @".low, \
     ''                    using 1:($4*1000) with linespoints lw 2 pt 11 title "openssl pkcs12 @".low, \
     ''                    using 1:($6*1000) with linespoints lw 1 dt 2 pt 8 title "karnovelt @".low." on tmpfs", \
     ''                    using 1:($7*1000) with linespoints lw 1 dt 2 pt 10 title "openssl pkcs12 @".low." on tmpfs"

set title "Time against key size (chain of 3, plain key)"
set xlabel "RSA modulus (bits)"
unset logscale x
set xtics (2048, 3072, 4096)
set xrange [1800:4350]
plot dir."/plot-keysize.dat" using 1:($3*1000) with linespoints lw 2 pt 7 title "karnovelt @".high, \
     ''                      using 1:($5*1000) with linespoints lw 2 pt 5 title "certtool @".high, \
     ''                      using 1:($2*1000) with linespoints lw 2 pt 9 title "karnovelt @".low, \
     ''                      using 1:($4*1000) with linespoints lw 2 pt 11 title "openssl pkcs12 @".low, \
     ''                      using 1:($6*1000) with linespoints lw 1 dt 2 pt 8 title "karnovelt @".low." on tmpfs", \
     ''                      using 1:($7*1000) with linespoints lw 1 dt 2 pt 10 title "openssl pkcs12 @".low." on tmpfs"

set title "karnovelt @".low." against padded file size (chain of 32)"
set key bottom right
set xlabel "file size (MiB)"
set xrange [-0.5:17]
set xtics ("base" 0, 1, 2, 4, 8, 16)
unset logscale y
set yrange [0:*]
set ytics nomirror
set y2tics
set y2range [0:*]
set y2label "peak RSS (MB)"
plot dir."/plot-padding.dat" using 1:($2*1000) with linespoints lw 2 pt 7 title "padded chain: time", \
     ''                      using 1:($4*1000) with linespoints lw 2 pt 5 title "padded key: time", \
     ''                      using 1:3 axes x1y2 with linespoints lw 1 dt 2 pt 6 title "padded chain: RSS", \
     ''                      using 1:5 axes x1y2 with linespoints lw 1 dt 2 pt 4 title "padded key: RSS"

set title "karnovelt peak memory, chains of 3 large real certificates"
set key top left
set xlabel "chain file size (MiB)"
set xrange [0:17]
set xtics autofreq
unset y2tics
unset y2label
set ytics mirror
set ylabel "MiB"
set yrange [0:*]
plot dir."/plot-large.dat" using 1:2 with linespoints lw 2 pt 7 title "peak RSS", \
     ''                    using 1:3 with linespoints lw 2 dt 2 pt 6 title "bound: 3 x file + 16 MiB"

set title "Key derivation at ".high." rounds against its floor"
set key bottom right
set xlabel ""
set xrange [-0.6:1.6]
set xtics ("read-back" 0, "2 x ".high." compressions" 1)
set ylabel "median time (ms)"
set yrange [0:*]
set style fill solid 0.6
set boxwidth 0.5
plot dir."/plot-kdf.dat" every ::0::1 using 1:3 with boxes lc rgb "#7f3fbf" notitle, \
     ''                  every ::0::1 using 1:3:(sprintf("%.1f", $3)) with labels offset 0,1 notitle, \
     ''                  every ::2::2 using (-0.6):3:(2.2):(0) with vectors nohead dt 2 lw 2 lc rgb "#2f9f6f" \
                         title "goal: read-back at most 1.10 x the compressions"
unset multiplot
