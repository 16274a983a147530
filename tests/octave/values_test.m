% What sinusfit and angle answer from Octave, against values worked out from first principles.
1;

% The fit as the definition gives it: C = sum(t .* exp(-i*w*s)), A = 2|C|/N, phi = arg C.
function [A, phi] = fit_reference (t, s, w)
  C = sum (t(:) .* exp (-1i * w * s(:)));
  A = 2 * abs (C) / numel (t);
  phi = atan2 (imag (C), real (C));
end

function check_fit (name, t, s, w, A_expected, phi_expected, tol)
  [A, phi] = sinusfit (t, s, w);
  [A_ref, phi_ref] = fit_reference (t, s, w);
  check (isa (A, 'double') && isreal (A) && isscalar (A), '%s: A is not a real double scalar', name);
  check (isa (phi, 'double') && isreal (phi) && isscalar (phi), '%s: phi is not a real double scalar', name);
  check (abs (A - A_expected) <= tol, '%s: A = %.12g, expected %.12g', name, A, A_expected);
  check (abs (phi - phi_expected) <= tol, '%s: phi = %.12g, expected %.12g', name, phi, phi_expected);
  check (abs (A - A_ref) <= 1e-12 && abs (phi - phi_ref) <= 1e-12, ...
         '%s: (%.15g, %.15g) differs from the reference (%.15g, %.15g)', name, A, phi, A_ref, phi_ref);
end

bridge_setup ();
w = pi / 4;
periods = '"target" does not contain an integral number of periods.';

% name, target, support, frequency, A, phi, tolerance, warning text ('' for none)
cases = {
  'whole periods', 3*cos(w*(0:7) + 0.5), 0:7, w, 3, 0.5, 1e-12, ''
  'partial periods', 3*cos(w*(0:9) + 0.5), 0:9, w, 2.939029836, 0.358484307, 5e-10, periods
  'cosine samples', [1 0 -1 0], [0 1 2 3], pi/2, 1, 0, 1e-12, ''
  'sine samples', [0 1 0 -1], [0 1 2 3], pi/2, 1, -pi/2, 1e-12, ''
  'complex target', exp(1i*(w*(0:7) + 0.5)), 0:7, w, 2, 0.5, 1e-12, ''
  'column vectors', (3*cos(w*(0:7) + 0.5)).', (0:7).', w, 3, 0.5, 1e-12, ''
  'matrices', reshape(3*cos(w*(0:7) + 0.5), 2, 4), reshape(0:7, 2, 4), w, 3, 0.5, 1e-12, ''
};
for k = 1:rows (cases)
  [name, t, s, f, A, phi, tol, warned] = cases{k, :};
  lastwarn ('', '');
  check_fit (name, t, s, f, A, phi, tol);
  [message, id] = lastwarn ();
  check (strcmp (message, warned), '%s: lastwarn "%s", expected "%s"', name, message, warned);
  check (isempty (warned) == isempty (id) && (isempty (id) || strcmp (id, 'sinusfit:warning')), ...
         '%s: warning id "%s"', name, id);
end

% A matrix target and support answer exactly what their columns do.
t = reshape (3 * cos (w * (0:9) + 0.5), 5, 2);
s = reshape (0:9, 5, 2);
warning ('off', 'sinusfit:warning');
[A_matrix, phi_matrix] = sinusfit (t, s, w);
[A_column, phi_column] = sinusfit (t(:), s(:), w);
warning ('on', 'sinusfit:warning');
check (A_matrix == A_column && phi_matrix == phi_column, 'a matrix answers differently from its columns');

% nargout 0, 1 and 2: with none, the first output still becomes ans.
t = 3 * cos (w * (0:7) + 0.5);
s = 0:7;
[A2, phi2] = sinusfit (t, s, w);
A1 = sinusfit (t, s, w);
clear ans;
sinusfit (t, s, w);
check (exist ('ans', 'var') == 1, 'sinusfit with nargout 0 did not set ans');
check (ans == A2 && A1 == A2 && abs (phi2 - 0.5) < 1e-12, 'nargout 0/1/2 disagree: %g %g %g', ans, A1, A2);
clear ans;
angle (-1);
check (exist ('ans', 'var') == 1 && ans == pi, 'angle with nargout 0 did not set ans to pi');
display_text = evalc ('sinusfit (t, s, w)');
check (! isempty (strfind (display_text, 'ans = 3')), 'the display of ans reads "%s"', display_text);

% angle against atan2, keeping the shape of its argument.
z = [1+1i, -1, -1i, 0; 3-4i, -2+0i, 1e-300i, -5-5i];
p = angle (z);
check (isequal (size (p), size (z)) && isreal (p), 'angle changed the shape or is complex');
check (max (abs (p(:) - atan2 (imag (z(:)), real (z(:))))) <= eps, 'angle differs from atan2');
check (angle (-2) == atan2 (0, -2), 'angle(-2) is not pi');
check (isequal (size (angle (zeros (0, 3))), [0 3]), 'angle of a 0x3 array is not 0x3');

% The caller's arrays stay as they were: the module reads real doubles in place.
t = 3 * cos (w * (0:9) + 0.5);
s = 0:9;
z = exp (1i * (w * (0:7) + 0.5));
t_kept = 3 * cos (w * (0:9) + 0.5);
z_kept = exp (1i * (w * (0:7) + 0.5));
warning ('off', 'sinusfit:warning');
[A, phi] = sinusfit (t, s, w);
[A, phi] = sinusfit (z, 0:7, w);
p = angle (t);
warning ('on', 'sinusfit:warning');
check (isequal (t, t_kept) && isequal (s, 0:9) && isequal (z, z_kept) && w == pi / 4, ...
       'a call changed its caller''s arrays');

% Doubles that Octave keeps in forms of its own arrive as the same plain matrix would, bit for
% bit: a lazy index (find), a range, a diagonal matrix, the empty [] and a scalar.
t = 3 * cos (w * (1:8) + 0.5);
plain = [1 2 3 4 5 6 7 8];
[A_plain, phi_plain] = sinusfit (t, plain, w);
kept_forms = {find(true (1, 8)), 'lazy_index'; 1:8, 'double_range'};
for k = 1:rows (kept_forms)
  [support, form] = kept_forms{k, :};
  check (strcmp (typeinfo (support), form), 'the support is a %s, not a %s', typeinfo (support), form);
  [A, phi] = sinusfit (t, support, w);
  check (A == A_plain && phi == phi_plain, '%s support: (%.17g, %.17g), plain (%.17g, %.17g)', ...
         form, A, phi, A_plain, phi_plain);
end
check (strcmp (typeinfo (-eye (2)), 'diagonal matrix'), 'eye is a %s', typeinfo (-eye (2)));
check (isequal (angle (-eye (2)), [pi 0; 0 pi]), 'angle of a diagonal matrix');
check (isequal (angle (full (-eye (2))), [pi 0; 0 pi]), 'angle of a full matrix');
check (isequal (size (angle ([])), [0 0]), 'angle of [] is not 0x0');
check (angle (-0.5) == pi && isequal (size (angle (-0.5)), [1 1]), 'angle of a scalar');

% Logical, integer and single arguments arrive as doubles with the same values.
[A, phi] = sinusfit (int32 ([1 0 -1 0]), int32 ([0 1 2 3]), pi / 2);
check (abs (A - 1) < 1e-12 && abs (phi) < 1e-12, 'int32 arguments: A = %g, phi = %g', A, phi);
[A, phi] = sinusfit ([0 1 0 -1], uint8 ([0 1 2 3]), pi / 2);
check (abs (A - 1) < 1e-12 && abs (phi + pi / 2) < 1e-12, 'uint8 support: A = %g, phi = %g', A, phi);
ts = single (3 * cos (w * (0:7) + 0.5));
[A, phi] = sinusfit (ts, 0:7, single (w));
[A_ref, phi_ref] = fit_reference (double (ts), 0:7, double (single (w)));
check (abs (A - A_ref) < 1e-12 && abs (phi - phi_ref) < 1e-12, 'single arguments: A = %g, phi = %g', A, phi);
check (isa (A, 'double'), 'a single argument gave a %s answer', class (A));
check (isequal (angle ([true false]), [0 0]), 'logical argument');
check (isequal (angle (int8 ([-3 4])), [pi 0]), 'int8 argument');
check (isequal (angle (single (-1i)), -pi / 2), 'complex single argument');
check (angle (intmax ('int64')) == 0 && angle (intmin ('int64')) == pi, 'int64 extremes');
check (isequal (angle (uint16 ([])), zeros (0, 0)), 'empty uint16 argument');

% Char arguments arrive as characters: Octave's UTF-8 bytes decoded row by row.
check (isequal (angle ('ab'), [0 0]), 'a char argument does not arrive as two characters');
check (isequal (size (angle (char ([195 169]))), [1 1]), 'a two-byte UTF-8 character arrives as %d', ...
       numel (angle (char ([195 169]))));
check (isequal (size (angle (char ([195 169 97; 98 195 169]))), [2 2]), 'a UTF-8 char matrix');
check (isequal (size (angle (char ([255 65]))), [1 2]), 'bytes that are not UTF-8 are not one character each');
