% SINUSFIT_FIT  Amplitude and phase of each channel of a signal at frequencies in Hz.
%
%   [A, PHI] = sinusfit_fit (X, RATE, FREQ)
%
%   X     the samples: a vector (one channel), or a matrix with one channel per column
%   RATE  the sample rate in Hz, a positive number
%   FREQ  the frequency in Hz, a scalar, or a vector of frequencies
%
% Each channel is fitted by sinusfit with the positions 0, 1, ..., N-1 of its N samples as the
% support and 2*pi*FREQ/RATE as the angular frequency, so PHI is the phase at the first
% sample: channel c is about A(c,f)*cos (2*pi*FREQ(f)*k/RATE + PHI(c,f)) at sample k.
% A and PHI are channels x frequencies (1 x numel (FREQ) for a vector X).  When a channel does
% not span whole periods the sinusfit:warning is given once for the whole call.
%
% Example:
%   k = (0:7)';  x = [3*cos(2*pi*125*k/1000 + 0.5), cos(2*pi*125*k/1000 - 1)];
%   [A, phi] = sinusfit_fit (x, 1000, 125)   % A = [3; 1], phi = [0.5; -1]
%
% Errors and warnings, by identifier:
%   sinusfit_fit:invalidArgument  X not a real vector or matrix (more dimensions, empty,
%                                 complex, not numeric), RATE not a positive finite scalar,
%                                 FREQ not a real vector
%   sinusfit_fit:usage            not three arguments, or more than two outputs
%   sinusfit:warning              a channel does not span whole periods
%   sinusfit:<category>           what sinusfit itself raises (see help sinusfit)
%
% See also: sinusfit, sinusfit_angle.
function [A, phi] = sinusfit_fit (x, rate, freq)
  if (nargin != 3 || nargout > 2)
    error ('sinusfit_fit:usage', 'sinusfit_fit: usage: [A, PHI] = sinusfit_fit (X, RATE, FREQ)');
  end
  if (! ((isnumeric (x) || islogical (x)) && isreal (x)) || ndims (x) > 2 || isempty (x))
    error ('sinusfit_fit:invalidArgument', ...
           'sinusfit_fit: X must be a non-empty real vector or matrix (one channel per column)');
  end
  if (! (isnumeric (rate) && isreal (rate) && isscalar (rate) && isfinite (rate) && rate > 0))
    error ('sinusfit_fit:invalidArgument', 'sinusfit_fit: RATE must be a positive number of Hz');
  end
  if (! (isnumeric (freq) && isreal (freq) && (isvector (freq) || isempty (freq))))
    error ('sinusfit_fit:invalidArgument', 'sinusfit_fit: FREQ must be a real scalar or vector of Hz');
  end
  if (isvector (x))
    x = x(:);
  end
  n = rows (x);
  support = (0:n-1)';
  omega = 2 * pi * double (freq(:)') / double (rate);
  A = zeros (columns (x), numel (omega));
  phi = zeros (columns (x), numel (omega));
  % The whole-periods warning once for the call: off for the rest of it once it was given.
  [lastMessage, lastId] = lastwarn ();
  lastwarn ('');
  previous = warning ('query', 'sinusfit:warning');
  warned = false;
  unwind_protect
    for c = 1:columns (x)
      for f = 1:numel (omega)
        [A(c, f), phi(c, f)] = sinusfit (x(:, c), support, omega(f));
        if (! warned)
          [~, id] = lastwarn ();
          if (strcmp (id, 'sinusfit:warning'))
            warned = true;
            warning ('off', 'sinusfit:warning');
          end
        end
      end
    end
  unwind_protect_cleanup
    warning (previous.state, 'sinusfit:warning');
    if (! warned)
      lastwarn (lastMessage, lastId);
    end
  end_unwind_protect
end
